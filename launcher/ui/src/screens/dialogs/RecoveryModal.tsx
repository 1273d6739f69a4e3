// Recovering the administrator account with a Telegram code and the recovery answer.
import { useEffect, useState } from 'preact/hooks';
import { LauncherModal } from '../../shell/Modal';
import { Field } from '../../shell/Field';
import { launcherTexts } from '../../lib/texts';
import { backend } from '../../transport/backend';
import { errorMessage } from '../../lib/failure';
import { RECOVERY_CODE_LENGTH, recoveryCodeInput, resendCooldown } from '../../lib/recoveryCode';
import { ModalStrip } from '../../shell/DashboardParts';
import type { ShowToast } from '../../shell/dashboardState';
import type { AdminRecoveryStatus } from '../../transport/records';

type Step = 'start' | 'otp' | 'secret' | 'reset' | 'success';

/** The dialog's whole memory lives in this component: closing it forgets code, token and answers. */
export interface RecoveryModalProps {
  recovery: AdminRecoveryStatus | null;
  showToast: ShowToast;
  refreshDashboard: () => Promise<void>;
  onClose: () => void;
}

export function RecoveryModal({ onClose, ...api }: RecoveryModalProps) {
  const recovery = api.recovery;
  const available = recovery?.available === true;
  const [step, setStep] = useState<Step>('start');
  const [busy, setBusy] = useState(false);
  const [code, setCode] = useState('');
  const [answer, setAnswer] = useState('');
  const [token, setToken] = useState('');
  const [question, setQuestion] = useState('');
  const [currentUser, setCurrentUser] = useState('');
  const [newUser, setNewUser] = useState('');
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [cooldown, setCooldown] = useState(0);

  useEffect(() => {
    if (cooldown <= 0) return;
    const timer = setTimeout(() => setCooldown((left) => Math.max(0, left - 1)), 1000);
    return () => clearTimeout(timer);
  }, [cooldown]);

  const run = async (work: () => Promise<void>, fallback: string) => {
    setBusy(true);
    try {
      await work();
    } catch (failure) {
      api.showToast(errorMessage(failure, fallback), 'error');
    } finally {
      setBusy(false);
    }
  };

  const requestCode = () => run(async () => {
    const sent = await backend.requestRecoveryCode();
    setCooldown(resendCooldown(sent));
    setStep('otp');
    api.showToast('تم إرسال رمز التحقق إلى تلجرام المدير', 'success');
  }, 'تعذر إرسال رمز التحقق.');

  const checkCode = () => run(async () => {
    const checked = await backend.verifyRecoveryCode(code);
    setToken(checked.recovery_token);
    setQuestion(checked.secret_question);
    setStep('secret');
    api.showToast('تم التحقق من الرمز بنجاح', 'success');
  }, 'رمز التحقق غير صحيح');

  const checkAnswer = () => run(async () => {
    const checked = await backend.verifyRecoveryAnswer(token, answer);
    setCurrentUser(checked.admin_username);
    setNewUser(checked.admin_username);
    setStep('reset');
    api.showToast('تم التحقق من الإجابة بنجاح', 'success');
  }, 'الإجابة غير صحيحة');

  const reset = () => run(async () => {
    const trimmed = newUser.trim();
    const done = await backend.resetAdministrator({
      recovery_token: token,
      new_password: password,
      confirm_password: confirm,
      new_username: trimmed === '' ? null : trimmed,
    });
    setCurrentUser(done.admin_username);
    setStep('success');
    setToken('');
    setPassword('');
    setConfirm('');
    await api.refreshDashboard();
    api.showToast('تم تغيير كلمة مرور المدير بنجاح', 'success');
  }, 'تعذر تغيير كلمة مرور المدير.');

  return (
    <LauncherModal title="استعادة حساب المدير" onClose={onClose}>
      {!available && (
        <div class="warning-box" data-role="recovery-unavailable">
          لم يتم إعداد طريقة استعادة حساب المدير بشكل صحيح. يجب توفر تلجرام المدير وسؤال الاستعادة وحساب مدير فعال.
        </div>
      )}
      {step === 'start' && available && (
        <>
          <ModalStrip kicker="تلجرام المدير" title={recovery?.manager_telegram_masked ? <span class="ltr-fragment">{recovery.manager_telegram_masked}</span> : 'حساب المدير المرتبط'}
            text="سيتم إرسال رمز التحقق إلى تلجرام المدير المرتبط مسبقًا. لا يمكن تغيير حساب تلجرام من هذه الشاشة." />
          <div class="button-row">
            <button type="button" disabled={busy} onClick={() => void requestCode()}>إرسال رمز التحقق</button>
            <button type="button" class="secondary" disabled={busy} onClick={onClose}>{launcherTexts.cancel}</button>
          </div>
        </>
      )}
      {step === 'otp' && (
        <>
          <Field label="رمز التحقق">
            <input type="text" inputMode="numeric" autocomplete="one-time-code" value={code}
              onInput={(e) => {
                const filtered = recoveryCodeInput(e.currentTarget.value);
                e.currentTarget.value = filtered;
                setCode(filtered);
              }} />
          </Field>
          {cooldown > 0 && <div class="info-box" data-role="cooldown">يمكنك إعادة إرسال رمز التحقق بعد {cooldown} ثانية.</div>}
          <div class="button-row">
            <button type="button" disabled={busy || code.length !== RECOVERY_CODE_LENGTH} onClick={() => void checkCode()}>تأكيد الرمز</button>
            <button type="button" class="secondary" disabled={busy || cooldown > 0} onClick={() => void requestCode()}>إعادة الإرسال</button>
          </div>
        </>
      )}
      {step === 'secret' && (
        <>
          <div class="info-box">
            <strong>سؤال الاستعادة</strong>
            <p data-role="question">{question}</p>
          </div>
          <Field label="إجابة الاستعادة">
            <input type="password" autocomplete="new-password" value={answer} onInput={(e) => setAnswer(e.currentTarget.value)} />
          </Field>
          <div class="button-row">
            <button type="button" disabled={busy || answer.trim() === ''} onClick={() => void checkAnswer()}>تأكيد الإجابة</button>
          </div>
        </>
      )}
      {step === 'reset' && (
        <>
          <div class="info-box">
            <strong>يمكنك الآن تغيير كلمة مرور المدير</strong>
            <p>اسم المستخدم الحالي: <span class="ltr-fragment">{currentUser}</span></p>
          </div>
          <Field label="اسم مستخدم المدير">
            <input type="text" value={newUser} onInput={(e) => setNewUser(e.currentTarget.value)} />
          </Field>
          <Field label="كلمة المرور الجديدة">
            <input type="password" autocomplete="new-password" value={password} onInput={(e) => setPassword(e.currentTarget.value)} />
          </Field>
          <Field label="تأكيد كلمة المرور">
            <input type="password" autocomplete="new-password" value={confirm} onInput={(e) => setConfirm(e.currentTarget.value)} />
          </Field>
          <div class="button-row">
            <button type="button" disabled={busy || password.length < 8 || password !== confirm} onClick={() => void reset()}>تغيير كلمة المرور</button>
          </div>
        </>
      )}
      {step === 'success' && (
        <div class="info-box" data-role="recovery-done">
          <strong>تم تغيير كلمة مرور المدير بنجاح</strong>
          <p>اسم المستخدم الحالي: <span class="ltr-fragment">{currentUser}</span></p>
        </div>
      )}
    </LauncherModal>
  );
}
