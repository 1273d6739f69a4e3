// The recovery code field keeps digits only, six at most.
export const RECOVERY_CODE_LENGTH = 6;
export const DEFAULT_RESEND_COOLDOWN = 60;

export function recoveryCodeInput(text: string): string {
  return text.replace(/[^0-9]/g, '').slice(0, RECOVERY_CODE_LENGTH);
}

/** Seconds until a new code may be asked for, from the answer of a code request. */
export function resendCooldown(answer: { resend_cooldown_seconds?: unknown } | null | undefined): number {
  const seconds = Number(answer?.resend_cooldown_seconds);
  return Number.isFinite(seconds) && seconds > 0 ? Math.ceil(seconds) : DEFAULT_RESEND_COOLDOWN;
}
