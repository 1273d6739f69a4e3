import { SystemLogo } from '../../shell/brand';
import { BRAND_WORD, SYSTEM_LOGO_ALT } from '../../lib/texts';

export function Splash({ step, logoFailed, onLogoError }: { step: string; logoFailed: boolean; onLogoError: () => void }) {
  return (
    <div class="launcher-splash">
      <div class="splash-glow one" aria-hidden="true" />
      <div class="splash-glow two" aria-hidden="true" />
      <div class="splash-ring" aria-hidden="true" />
      <div class="splash-content">
        {logoFailed ? (
          <div class="splash-logo-fallback" role="img" aria-label={SYSTEM_LOGO_ALT}>{BRAND_WORD}</div>
        ) : (
          <SystemLogo className="splash-logo" onError={onLogoError} />
        )}
        <span class="splash-chip">{BRAND_WORD}</span>
        <p class="splash-step" aria-live="polite" key={step}>{step}</p>
        <div class="splash-dots" aria-hidden="true">
          <span />
          <span />
          <span />
        </div>
      </div>
    </div>
  );
}
