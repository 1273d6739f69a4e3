import { createPortal } from 'preact/compat';
import { useCallback, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { TextLines } from './TextLines';
import type { RichText } from '../lib/texts';

export type ToastTone = 'success' | 'error' | 'info';

export interface ToastRecord {
  text: RichText;
  tone: ToastTone;
  /** Milliseconds before it closes by itself; 4200 when absent. */
  duration?: number;
}

export const TOAST_DURATION_MS = 4200;

export function toastOf(text: RichText, tone: ToastTone = 'info', duration?: number): ToastRecord {
  return duration === undefined ? { text, tone } : { text, tone, duration };
}

/** One toast slot of a screen: a new toast replaces the shown one and restarts its time. */
export function useToast(): {
  toast: ToastRecord | null;
  showToast: (text: RichText, tone?: ToastTone, duration?: number) => void;
  setToast: (toast: ToastRecord | null) => void;
  clearToast: () => void;
} {
  const [toast, setToast] = useState<ToastRecord | null>(null);
  const showToast = useCallback((text: RichText, tone: ToastTone = 'info', duration?: number) => {
    setToast(toastOf(text, tone, duration));
  }, []);
  const clearToast = useCallback(() => setToast(null), []);
  return { toast, showToast, setToast, clearToast };
}

const ICONS: Record<ToastTone, string> = { success: '✓', error: '!', info: 'i' };

/** `owner` names the screen the toast belongs to (`data-owner`), as it is drawn outside it. */
export function LauncherToast({ toast, onClose, owner }: { toast: ToastRecord | null; onClose: () => void; owner?: string }) {
  // Counted from the moment it is drawn; keyed on the record itself, so a replacement with the
  // same text starts a fresh time.
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  useLayoutEffect(() => {
    if (!toast) return undefined;
    const timer = setTimeout(() => closeRef.current(), toast.duration ?? TOAST_DURATION_MS);
    return () => clearTimeout(timer);
  }, [toast]);

  if (!toast) return null;
  const tone = toast.tone === 'success' || toast.tone === 'error' ? toast.tone : 'info';
  // Drawn at the top of the document, so an open dialog's backdrop never covers it.
  return createPortal(
    <div
      class={`launcher-toast ${tone}`}
      data-owner={owner}
      role={tone === 'error' ? 'alert' : 'status'}
      aria-live="polite"
    >
      <span class="launcher-toast-icon" aria-hidden="true">{ICONS[tone]}</span>
      <span class="launcher-toast-text"><TextLines text={toast.text} /></span>
      <button type="button" class="launcher-toast-close" aria-label="إغلاق الإشعار" onClick={onClose}>×</button>
    </div>,
    document.body,
  );
}
