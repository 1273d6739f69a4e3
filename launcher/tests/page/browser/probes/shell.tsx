// Puts a toast slot and a dialog on the blank page, driven from the test.
import { render } from 'preact';
import { useState } from 'preact/hooks';
import { LauncherModal } from '../../../../ui/src/shell/Modal';
import { LauncherToast, type ToastTone, useToast } from '../../../../ui/src/shell/Toast';

declare global {
  interface Window {
    shellProbe: {
      toast(text: string, tone?: ToastTone, duration?: number): void;
      openModal(): void;
      closes: number;
    };
  }
}

function Probe() {
  const { toast, showToast, clearToast } = useToast();
  const [modalOpen, setModalOpen] = useState(false);
  window.shellProbe.toast = showToast;
  window.shellProbe.openModal = () => setModalOpen(true);
  return (
    <div class="app-shell">
      <LauncherToast toast={toast} onClose={clearToast} />
      {modalOpen && (
        <LauncherModal title="نافذة تجربة" onClose={() => { window.shellProbe.closes += 1; setModalOpen(false); }}>
          <p class="probe-content">محتوى</p>
        </LauncherModal>
      )}
    </div>
  );
}

window.shellProbe = { toast: () => undefined, openModal: () => undefined, closes: 0 };
render(<Probe />, document.getElementById('root')!);
