// What a client PC tells its owner when the host cannot be used: one Arabic sentence that says
// what went wrong and what to do, then the web view's and the system's own words on a line.
import type { HostCheck } from '../transport/records';

export const HOST_FAILURE_TEXTS = {
  unreachable: 'تعذر الوصول إلى الجهاز المضيف. تأكد من صحة العنوان، ومن أن الجهازين على الشبكة نفسها، وأن الجهاز المضيف يعمل.',
  refused: 'الجهاز المضيف موجود لكنه رفض الاتصال على هذا المنفذ. تأكد أن سيرفر زنتيل يعمل عليه وأن رقم المنفذ صحيح.',
  untrusted: 'شهادة السيرفر المضيف غير موثوقة على هذا الجهاز بعد. قارن البصمة الظاهرة بما تعرضه «تفاصيل السيرفر» على الجهاز المضيف ثم أكد الثقة.',
  changed: 'تغيرت شهادة السيرفر المضيف عما وثق به هذا الجهاز. قارن البصمة الجديدة بما يعرضه الجهاز المضيف قبل أن تؤكد الثقة.',
  failed: 'تعذر إنشاء اتصال آمن موثوق بالسيرفر المضيف. تأكد أن العنوان يشير إلى جهاز زنتيل المضيف.',
  other: 'تعذر الاتصال بالسيرفر المضيف.',
} as const;

/** True for a request that got no answer at all (the web view's own network failure). */
export function isNetworkFailure(failure: unknown): boolean {
  return failure instanceof TypeError;
}

function rawText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  return typeof failure === 'string' ? failure : '';
}

/** The sentence for what `check` found, then the raw words (web view's, then the system's). */
export function hostFailureText(check: HostCheck | null, failure: unknown): string {
  const state = check?.state;
  const sentence = state === 'unreachable' || state === 'refused' || state === 'untrusted' || state === 'changed' || state === 'failed'
    ? HOST_FAILURE_TEXTS[state]
    : HOST_FAILURE_TEXTS.other;
  const raw = [rawText(failure), check?.error ?? ''].filter((part) => part !== '').join(' — ');
  return raw === '' ? sentence : `${sentence}\n${raw}`;
}
