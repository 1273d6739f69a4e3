// The first-time store setup of a host PC.

export interface SetupWizardProps {
  /** Reconnects with the backend started and shows the dashboard; call after a successful setup. */
  finishSetup: () => Promise<void>;
}

export function SetupWizard(props: SetupWizardProps) {
  return (
    <section class="launcher-card setup-wizard">
      <span class="eyebrow">Host Mode</span>
      <h1>إعداد متجر جديد</h1>
      <button type="button" class="secondary" onClick={() => void props.finishSetup()}>إعادة المحاولة</button>
    </section>
  );
}
