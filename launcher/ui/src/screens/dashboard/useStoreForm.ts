// The store form of the dashboard: it follows the saved store, with the logo the owner picked
// shown before it is saved.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { LauncherStatus } from '../../transport/records';
import { apiOrigin } from '../../transport/origin';
import { shownLogo, storeFormFrom, type StoreForm } from '../../lib/dashboardValues';
import { useCategorySuggestions } from '../../shell/storeFields';
import { systemLogoUrl as systemLogo } from '../../shell/brand';

export function useStoreForm(store: LauncherStatus['store']) {
  const [storeForm, setStoreForm] = useState<StoreForm>(() => storeFormFrom(store));
  const [preview, setPreview] = useState<string | null>(null);
  const suggestions = useCategorySuggestions(storeForm.store_type);

  // A new saved store replaces the form and drops a picked preview. Keyed on the saved fields,
  // not the record, which each status read makes anew.
  const storeRef = useRef(store);
  storeRef.current = store;
  useEffect(() => {
    setStoreForm(storeFormFrom(storeRef.current));
    setPreview(null);
  }, [store?.updated_at, store?.logo_path, store?.store_name, store?.store_type]);

  // Each preview is released when it is replaced and when the dashboard goes.
  useEffect(() => () => { if (preview) URL.revokeObjectURL(preview); }, [preview]);

  const setLogoPreview = (file: File | null) => setPreview(file ? URL.createObjectURL(file) : null);
  const logoShown = shownLogo(preview, storeForm.logo_path, store, apiOrigin(), systemLogo);
  return { storeForm, setStoreForm, suggestions, setLogoPreview, logoShown };
}
