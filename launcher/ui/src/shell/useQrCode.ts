import { useEffect, useState } from 'preact/hooks';
import { qrDataUrl } from '../lib/qr';

/**
 * The QR image of `text`; empty while it is made, when it fails and for an empty text.
 * The image is kept with the text it was made for, so a render after the text changes never
 * shows the old code, even before the new one is made.
 */
export function useQrCode(text: string): string {
  const [image, setImage] = useState({ text: '', url: '' });
  useEffect(() => {
    let current = true;
    void qrDataUrl(text).then((url) => {
      if (current) setImage({ text, url });
    });
    return () => {
      current = false;
    };
  }, [text]);
  return image.text === text ? image.url : '';
}
