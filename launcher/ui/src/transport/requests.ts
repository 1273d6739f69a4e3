// Requests to the local backend (launcher routes) and to a host in client mode, each within 7 s.
import { AnswerFailure, answerFailureText } from '../lib/failure';
import { apiOrigin } from './origin';

export const LOCAL_REQUEST_LIMIT_MS = 7000;
export const LOCAL_TIMEOUT_TEXT = 'انتهت مهلة الاتصال بالسيرفر المحلي. تحقق أن السيرفر يعمل ثم أعد المحاولة.';

function isMultipart(body: RequestInit['body']): boolean {
  return typeof FormData !== 'undefined' && body instanceof FormData;
}

async function readAnswer<T>(answer: Response, fallbackPrefix: string): Promise<T> {
  if (answer.status < 200 || answer.status > 299) {
    let body = '';
    try {
      body = await answer.text();
    } catch {
      body = '';
    }
    throw new AnswerFailure(answerFailureText(answer.status, body, fallbackPrefix), answer.status);
  }
  const text = await answer.text();
  return JSON.parse(text) as T;
}

export async function requestLauncherApi<T>(path: string, options: RequestInit = {}): Promise<T> {
  const headers = new Headers(options.headers);
  headers.set('X-Zentill-Launcher', 'true');
  if (!isMultipart(options.body) && !headers.has('Content-Type')) headers.set('Content-Type', 'application/json');

  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, LOCAL_REQUEST_LIMIT_MS);
  let answer: Response;
  try {
    answer = await fetch(apiOrigin() + path, { ...options, headers, signal: options.signal ?? controller.signal });
  } catch (failure) {
    if (timedOut) throw new Error(LOCAL_TIMEOUT_TEXT);
    throw failure;
  } finally {
    // Only the head is timed: a slow body is still read to its end.
    clearTimeout(timer);
  }
  return readAnswer<T>(answer, 'Launcher request failed: ');
}

/** A host that took the connection but gave no whole answer within the limit. */
export class HostTimeout extends Error {
  constructor(readonly limitMs: number) {
    super(`no answer within ${limitMs} ms`);
    this.name = 'HostTimeout';
  }
}

/**
 * A request to a host: the head and the body within `limitMs` (a host that accepts the connection
 * and never answers, or stops in the middle of its answer, fails with HostTimeout).
 */
export async function requestPublicApi<T>(baseUrl: string, path: string, options: RequestInit = {},
  limitMs: number = LOCAL_REQUEST_LIMIT_MS): Promise<T> {
  const base = baseUrl.trim().replace(/\/+$/, '');
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, limitMs);
  try {
    const answer = await fetch(base + path, { ...options, signal: options.signal ?? controller.signal });
    return await readAnswer<T>(answer, 'Public request failed: ');
  } catch (failure) {
    if (timedOut) throw new HostTimeout(limitMs);
    throw failure;
  } finally {
    clearTimeout(timer);
  }
}
