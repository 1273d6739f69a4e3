// The server's port as the owner types it: one reading of the field and one check, for the
// wizard's step and for the start screen that offers another port when this one is taken.

export const DEFAULT_SERVER_PORT = 8000;

/**
 * The port that the field's text stands for: 8000 for an empty field, the number for a whole
 * number from 1 to 65535, null for anything else (0, negatives, fractions, out of range).
 */
export function portFromField(text: string): number | null {
  const typed = text.trim();
  if (typed === '') return DEFAULT_SERVER_PORT;
  if (!/^[0-9]+$/.test(typed)) return null;
  const port = Number(typed);
  return port >= 1 && port <= 65535 ? port : null;
}

export const PORT_FIELD_HOLD = 'منفذ السيرفر يجب أن يكون رقمًا صحيحًا من 1 إلى 65535.';

/** What keeps the field's port from being used, as the sentence shown beside it; null when nothing does. */
export function portFieldHold(text: string): string | null {
  return portFromField(text) === null ? PORT_FIELD_HOLD : null;
}

/** The same check, and not the port another program holds. */
export function otherPortHold(text: string, taken: number): string | null {
  const hold = portFieldHold(text);
  if (hold !== null) return hold;
  return portFromField(text) === taken ? `المنفذ ${taken} مستخدم من برنامج آخر، اختر منفذًا غيره.` : null;
}

/**
 * The port that a failed start's text says another program holds, or null. The launcher writes
 * "البورت N مستخدم من برنامج آخر" as the whole first line, or as the reason that ends the first
 * line of its readiness failure ("…: البورت N مستخدم من برنامج آخر"); the log lines follow.
 */
export function takenPortIn(error: string | null | undefined): number | null {
  const first = (error ?? '').split('\n', 1)[0]!;
  const match = /(?:^|: )البورت ([0-9]{1,5}) مستخدم من برنامج آخر$/.exec(first);
  if (!match) return null;
  const port = Number(match[1]);
  return port >= 1 && port <= 65535 ? port : null;
}

/**
 * The port first offered in place of a taken one: the nearest above it (else below it) that is
 * neither it nor one already found taken.
 */
export function portInPlaceOf(taken: number, alsoTaken: readonly number[] = []): number {
  const avoid = new Set([taken, ...alsoTaken]);
  for (let port = taken + 1; port <= 65535; port += 1) if (!avoid.has(port)) return port;
  for (let port = taken - 1; port >= 1; port -= 1) if (!avoid.has(port)) return port;
  return taken;
}
