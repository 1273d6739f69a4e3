// Telegram deep links from the backend are opened, copied and drawn as QR codes only when they
// point at the shop's own bot with one plain start parameter.

const BOT_NAME = /^[A-Za-z0-9_]+$/;
const START_PARAM = /^[A-Za-z0-9_-]+$/;

/** The link when it is https://t.me/<bot>?start=<param> for the given bot, else null. */
export function usableTelegramLink(link: unknown, botUsername: unknown): string | null {
  if (typeof link !== 'string' || typeof botUsername !== 'string') return null;
  if (!BOT_NAME.test(botUsername)) return null;
  const prefix = `https://t.me/${botUsername}?start=`;
  if (!link.startsWith(prefix)) return null;
  return START_PARAM.test(link.slice(prefix.length)) ? link : null;
}
