// A text of several lines (an Arabic sentence, then the raw words of a failure), each line an
// isolate in the direction of its own first letters: a raw error, a path or an address must not
// read backwards in the right-to-left page. The line breaks stay in the text (shown pre-wrapped).
export function TextLines({ text }: { text: string }) {
  return (
    <>
      {text.split('\n').map((line, index) => [
        index > 0 ? '\n' : null,
        <span key={index} class="text-line" dir="auto">{line}</span>,
      ])}
    </>
  );
}
