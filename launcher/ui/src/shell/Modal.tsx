import type { ComponentChildren } from 'preact';
import { createPortal } from 'preact/compat';
import { useEffect } from 'preact/hooks';
import { launcherTexts } from '../lib/texts';

const OPEN_CLASS = 'launcher-modal-open';
let openModals = 0;

export function LauncherModal({ title, onClose, children }: { title: string; onClose: () => void; children?: ComponentChildren }) {
  useEffect(() => {
    openModals += 1;
    document.body.classList.add(OPEN_CLASS);
    return () => {
      openModals -= 1;
      if (openModals === 0) document.body.classList.remove(OPEN_CLASS);
    };
  }, []);

  return createPortal(
    <>
      <div class="launcher-modal-backdrop" onClick={onClose} />
      <div class="launcher-modal-layer">
        <div class="launcher-modal" role="dialog" aria-modal="true" aria-label={title}>
          <div class="launcher-modal-header">
            <div>
              <span class="eyebrow">{launcherTexts.diagnostics}</span>
              <h2 class="launcher-modal-title">{title}</h2>
            </div>
            <button type="button" class="launcher-modal-close" aria-label={launcherTexts.close} onClick={onClose}>x</button>
          </div>
          <div class="launcher-modal-content">{children}</div>
        </div>
      </div>
    </>,
    document.body,
  );
}
