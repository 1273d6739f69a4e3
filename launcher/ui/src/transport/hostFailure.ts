// What a client PC tells its owner when the host cannot be used: one Arabic sentence that says
// what went wrong and what to enter or do, then the system's (or an answer's) own words on a line.
import { ltrText, rich, type RichText } from '../lib/texts';
import { AnswerFailure, rawText, withRaw } from '../lib/failure';
import { HostTimeout } from './requests';
import type { HostCheck } from './records';

/** The form of a host address the screen shows as its example. */
export const HOST_EXAMPLE = 'https://192.168.1.50:8000';
const ENTER_HOST = rich`أدخل عنوان الجهاز المضيف ومنفذه فقط، مثل ${ltrText(HOST_EXAMPLE)}`;

export const HOST_FAILURE_TEXTS = {
  unreachable: 'تعذر الوصول إلى الجهاز المضيف. تأكد من صحة العنوان، ومن أن الجهازين على الشبكة نفسها، وأن الجهاز المضيف يعمل.',
  refused: 'الجهاز المضيف موجود لكنه رفض الاتصال على هذا المنفذ. تأكد أن سيرفر زنتيل يعمل عليه وأن رقم المنفذ صحيح.',
  untrusted: 'شهادة السيرفر المضيف غير موثوقة على هذا الجهاز بعد. قارن البصمة الظاهرة بما تعرضه «تفاصيل السيرفر» على الجهاز المضيف ثم أكد الثقة.',
  changed: 'تغيرت شهادة السيرفر المضيف عما وثق به هذا الجهاز. قارن البصمة الجديدة بما يعرضه الجهاز المضيف قبل أن تؤكد الثقة.',
  failed: rich`تعذر إنشاء اتصال آمن موثوق بالسيرفر المضيف. تأكد أن العنوان يشير إلى جهاز زنتيل المضيف: ${ENTER_HOST}.`,
  plain: rich`سيرفر زنتيل المضيف لا يعمل إلا عبر ${ltrText('https://')}. ${ENTER_HOST}.`,
  other: rich`تعذر الاتصال بالسيرفر المضيف. ${ENTER_HOST}، وتأكد أن سيرفر زنتيل يعمل عليه.`,
  withPath: rich`هذا الرابط يشير إلى صفحة داخل النظام، لا إلى السيرفر المضيف نفسه. ${ENTER_HOST}، دون أي مسار بعد المنفذ.`,
  notHost: rich`العنوان أجاب، لكنه ليس سيرفر زنتيل المضيف. ${ENTER_HOST}، وتأكد من رقم المنفذ.`,
  webPage: rich`العنوان أجاب بصفحة ويب، لا ببيانات سيرفر زنتيل المضيف. ${ENTER_HOST}، وتأكد من رقم المنفذ.`,
  hostError: 'أجاب السيرفر المضيف بخطأ ولم يكمل الطلب. أعد المحاولة بعد قليل، وإن تكرر الخطأ فأعد تشغيل السيرفر على الجهاز المضيف.',
  timeout: 'انتهت مهلة الاتصال بالسيرفر المضيف: قبل الاتصال ولم يُجب. تحقق أن سيرفر زنتيل يعمل على الجهاز المضيف وأن رقم المنفذ صحيح، ثم أعد المحاولة.',
} satisfies Record<string, RichText>;

/** A host that answered nothing usable, with what the launcher itself found out about it. */
export class HostFailure {
  constructor(readonly check: HostCheck | null, readonly failure: unknown) {}
}

/** True for a request that got no answer at all (the web view's own network failure). */
export function isNetworkFailure(failure: unknown): boolean {
  return failure instanceof TypeError;
}

/**
 * The sentence for what `check` found, then the system's own words on a line. The web view's
 * words for a request that got no answer ("Load failed") tell nothing the sentence does not.
 */
export function hostFailureText(check: HostCheck | null, failure: unknown): RichText {
  const state = check?.state;
  const sentence = state === 'unreachable' || state === 'refused' || state === 'untrusted' || state === 'changed' ||
    state === 'failed' || state === 'plain'
    ? HOST_FAILURE_TEXTS[state]
    : HOST_FAILURE_TEXTS.other;
  const webView = isNetworkFailure(failure) ? '' : rawText(failure);
  return withRaw(sentence, [webView, check?.error ?? ''].filter((part) => part !== '').join(' — '));
}

const STARTS_ARABIC = /^[\u0600-\u06FF]/;

/** A refusal of the launcher's own: its Arabic text as it is; other words after `sentence`. */
export function refusalText(sentence: string, failure: unknown): RichText {
  const raw = rawText(failure);
  return STARTS_ARABIC.test(raw) ? raw : withRaw(sentence, raw);
}

/** True when the address carries more than a scheme, a host and a port. */
function hasPath(base: string): boolean {
  try {
    const url = new URL(base);
    return url.pathname.replace(/\/+$/, '') !== '' || url.search !== '' || url.hash !== '';
  } catch {
    return false;
  }
}

/**
 * Any failure of a test of `base` (the normalised address): a host that answered, but not as a
 * host does, is told apart from one that answered nothing; the raw words follow on a line.
 */
export function clientFailureText(base: string, failure: unknown): RichText {
  if (failure instanceof HostFailure) return hostFailureText(failure.check, failure.failure);
  if (failure instanceof HostTimeout) return HOST_FAILURE_TEXTS.timeout;
  const answered = failure instanceof AnswerFailure || failure instanceof SyntaxError;
  if (answered && hasPath(base)) return withRaw(HOST_FAILURE_TEXTS.withPath, rawText(failure));
  if (failure instanceof AnswerFailure) {
    const sentence = failure.status === 404 || failure.status === 405 ? HOST_FAILURE_TEXTS.notHost : HOST_FAILURE_TEXTS.hostError;
    return withRaw(sentence, rawText(failure));
  }
  if (failure instanceof SyntaxError) return withRaw(HOST_FAILURE_TEXTS.webPage, rawText(failure));
  return hostFailureText(null, failure);
}
