/** Opens the file input's picker: its own operation where the browser has one, else a click. */
export function openFilePicker(input: HTMLInputElement | null | undefined): void {
  if (!input) return;
  const picker = (input as HTMLInputElement & { showPicker?: () => void }).showPicker;
  if (typeof picker === 'function') {
    try {
      picker.call(input);
      return;
    } catch {
      // Some engines refuse showPicker outside a user gesture they can see; a click still works.
    }
  }
  input.click();
}
