import { useEffect, useState } from 'preact/hooks';
import { qrDataUrl } from '../lib/qr';

/** The QR image of `text`; empty while it is made, when it fails and for an empty text. */
export function useQrCode(text: string): string {
  const [image, setImage] = useState('');
  useEffect(() => {
    let current = true;
    setImage('');
    void qrDataUrl(text).then((url) => {
      if (current) setImage(url);
    });
    return () => {
      current = false;
    };
  }, [text]);
  return image;
}
