// Requests to the local backend (launcher routes, 7 s limit) and to a host in client mode.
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

export async function requestPublicApi<T>(baseUrl: string, path: string, options: RequestInit = {}): Promise<T> {
  const base = baseUrl.trim().replace(/\/+$/, '');
  const answer = await fetch(base + path, options);
  return readAnswer<T>(answer, 'Public request failed: ');
}
