// Failure texts: what a screen shows for a refused request or a failed routine.
import { joinText, type RichText } from './texts';

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/**
 * The text of an error answer: the backend's `detail` sentence; for a validation answer whose
 * `detail` is a list, the `msg` of each entry, one per line; else the body itself; else the
 * fallback followed by the status number.
 */
export function answerFailureText(status: number, body: string, fallbackPrefix: string): string {
  let parsed: unknown;
  try {
    parsed = JSON.parse(body);
  } catch {
    parsed = undefined;
  }
  if (isRecord(parsed)) {
    const detail = parsed['detail'];
    if (typeof detail === 'string') return detail;
    if (Array.isArray(detail)) {
      const messages = detail
        .map((entry) => (isRecord(entry) && typeof entry['msg'] === 'string' ? entry['msg'] : ''))
        .filter((msg) => msg !== '');
      if (messages.length > 0) return messages.join('\n');
    }
  }
  if (body !== '') return body;
  return fallbackPrefix + String(status);
}

/** A request that got an answer, but one of an error status; the message is the answer's text. */
export class AnswerFailure extends Error {
  constructor(message: string, readonly status: number) {
    super(message);
    this.name = 'AnswerFailure';
  }
}

/** A failure's own message when it is an error object; commands reject with plain texts. */
export function errorMessage(failure: unknown, fallback: string): string {
  return failure instanceof Error ? failure.message : fallback;
}

/** The words of a failure of any kind: an error's message, a command's plain text, else nothing. */
export function rawText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  return typeof failure === 'string' ? failure : '';
}

/** An Arabic sentence first, then the raw words (the web view's, the system's) on a line of their own. */
export function withRaw(sentence: RichText, raw: string): RichText {
  return raw === '' ? sentence : joinText(sentence, '\n', raw);
}
