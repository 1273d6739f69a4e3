// QR images of addresses: PNG data URLs, 180 px, quiet zone of one module, level M.
import QRCode from 'qrcode';

export const QR_OPTIONS = {
  width: 180,
  margin: 1,
  errorCorrectionLevel: 'M' as const,
  color: { dark: '#000000ff', light: '#ffffffff' },
};

/** The QR image of the text, or the empty text when it cannot be made. */
export async function qrDataUrl(text: string): Promise<string> {
  if (text === '') return '';
  try {
    return await QRCode.toDataURL(text, QR_OPTIONS);
  } catch {
    return '';
  }
}
