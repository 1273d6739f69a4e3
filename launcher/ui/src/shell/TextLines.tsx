import type { ComponentChildren } from 'preact';
import type { RichText, TextPart } from '../lib/texts';

/** A long address or path may wrap after its separators rather than inside a word. */
export function withBreaks(text: string): ComponentChildren {
  const parts = text.split(/(?<=[/\\?&=.:_-])/);
  return parts.length < 2 ? text : parts.flatMap((part, i) => (i === 0 ? [part] : [<wbr key={i} />, part]));
}

/** A Latin run (address, path, id, raw word) as an isolate of its own, left to right. */
export function Ltr({ text }: { text: string }) {
  return <bdi class="ltr-run" dir="ltr">{withBreaks(text)}</bdi>;
}

/**
 * Values in a row with " • " between them ("صيدلية • Palestine • ILS"), each an isolate in the
 * direction of its own letters, so Latin neighbours never run together into one reversed run.
 */
export function Bullets({ items }: { items: string[] }) {
  return <>{items.map((item, i) => [i > 0 ? ' • ' : null, <bdi key={i} dir="auto">{item}</bdi>])}</>;
}

/** The lines of a text, each a list of its parts. */
function linesOf(text: RichText): TextPart[][] {
  const lines: TextPart[][] = [[]];
  for (const part of typeof text === 'string' ? [text] : text) {
    if (typeof part !== 'string') {
      lines[lines.length - 1]!.push(part);
      continue;
    }
    part.split('\n').forEach((piece, index) => {
      if (index > 0) lines.push([]);
      if (piece !== '') lines[lines.length - 1]!.push(piece);
    });
  }
  return lines;
}

// A text of several lines (an Arabic sentence, then the raw words of a failure), each line an
// isolate in the direction of its own first letters, and each Latin run inside a line an isolate
// of its own: a raw error, a path or an address must not read backwards in the right-to-left page.
// The line breaks stay in the text (shown pre-wrapped). `dir` "rtl" is for a text of the page's own
// (a label): Arabic even where it starts with a Latin word.
export function TextLines({ text, dir = 'auto' }: { text: RichText; dir?: 'auto' | 'rtl' }) {
  return (
    <>
      {linesOf(text).map((line, index) => [
        index > 0 ? '\n' : null,
        <span key={index} class="text-line" dir={dir}>
          {line.map((part, at) => (typeof part === 'string' ? part : <Ltr key={at} text={part.ltr} />))}
        </span>,
      ])}
    </>
  );
}
