// French as it is written, over the page's own words: a narrow no-break space (U+202F) before
// « : ; ! ? » and before « % », never a plain or a wide no-break space, never nothing. The words
// are read from index.html itself: the text and labels of its markup and its script's strings.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

const PAGE = fs.readFileSync(path.resolve(import.meta.dirname, "../../backend/page/index.html"), "utf8");

// The faults of one text, as short descriptions. Text without a space between words is code (a
// time's ":", a key "bridge:", a MIME type's ";"), where a glued mark is no fault.
function faults(text) {
  const prose = /\S\s+\S/.test(text);
  const found = [];
  for (const m of text.matchAll(/[:;!?%]/g)) {
    const before = text[m.index - 1];
    const after = text[m.index + 1];
    if (before === "\u202f") continue;
    if (before === " " || before === "\u00a0") found.push(`space before "${m[0]}"`);
    // Glued to what comes before: a fault in prose when a space or the end follows, and for a
    // percentage always.
    else if ((prose && (after === undefined || /\s/.test(after))) || (m[0] === "%" && /\d/.test(before || "")))
      found.push(`nothing before "${m[0]}"`);
  }
  return found;
}

// The page's own words: text between tags and labels in the markup (styles and script left
// out), and the script's double-quoted strings.
function pageWords(html) {
  const words = [];
  const markup = html.slice(html.indexOf("<body>"), html.indexOf("<script>"));
  for (const m of markup.matchAll(/>([^<]+)</g)) if (m[1].trim()) words.push(m[1].trim());
  for (const m of markup.matchAll(/aria-label="([^"]*)"/g)) words.push(m[1]);
  const script = html.slice(html.indexOf("<script>"), html.indexOf("</script>"));
  for (const m of script.matchAll(/"((?:[^"\\\n]|\\.)*)"/g)) words.push(JSON.parse('"' + m[1] + '"'));
  return words;
}

test("the rule finds what it must and nothing else", () => {
  const cases = [
    ["Version proposée\u202f: inconnue", []],
    ["Version proposée : inconnue", ['space before ":"']],
    ["Version proposée\u00a0: inconnue", ['space before ":"']],
    ["Version proposée: inconnue", ['nothing before ":"']],
    ["Installer\u202f? Oui\u202f!", []],
    ["Installer ?", ['space before "?"']],
    ["a\u202f; b ; c", ['space before ";"']],
    ["85\u202f%", []],
    ["85 %", ['space before "%"']],
    ["85%", ['nothing before "%"']],
    ["Version proposée: inconnue ; x", ['nothing before ":"', 'space before ";"']],
    ["bridge:", []],
    ["text/plain;charset=utf-8", []],
    ["UTC+05:45", []],
    [":", []],
  ];
  for (const [text, want] of cases) assert.deepEqual(faults(text), want, JSON.stringify(text));
});

test("the page's own words follow it", () => {
  const words = pageWords(PAGE);
  // The reading found the page's words, those with the narrow space among them.
  assert.ok(words.includes("Rechercher les appareils"), "markup text not read");
  assert.ok(words.filter((w) => w.includes("\u202f")).length >= 20, "script strings not read");
  const wrong = words.flatMap((w) => faults(w).map((f) => `${f}: ${JSON.stringify(w)}`));
  assert.deepEqual(wrong, []);
});

test("one name for each thing: bridge, not carte; programme, not firmware", () => {
  const words = pageWords(PAGE).filter((w) => /\p{L}/u.test(w));
  // The backend's own messages, quoted by the page to recognise them, are not its words.
  const own = words.filter((w) => !w.startsWith("Protection de la carte incompatible."));
  assert.deepEqual(own.filter((w) => /\bcartes?\b|\bfirmwares?\b/i.test(w)), []);
});
