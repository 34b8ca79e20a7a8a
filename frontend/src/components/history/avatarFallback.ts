// The stand-in for a missing avatar: a colour picked from the e-mail address and the initials.

const COLOR_CLASSES = [
  "bg-red-700",
  "bg-amber-700",
  "bg-yellow-700",
  "bg-lime-700",
  "bg-green-700",
  "bg-teal-700",
  "bg-sky-700",
  "bg-purple-700",
  "bg-pink-700",
  "bg-slate-600",
];

/** djb2 with XOR over the UTF-16 code units, as an unsigned 32-bit number. */
export function emailHash(email: string): number {
  const text = email.toLowerCase().trim();
  let h = 5381;
  for (let i = 0; i < text.length; i++) h = Math.imul(h, 33) ^ text.charCodeAt(i);
  return h >>> 0;
}

function initialsOf(name: string, hash: number): string {
  let text = name.trim();
  if (text === "") return "?";
  const at = text.indexOf("@");
  if (at >= 0) text = text.slice(0, at).replace(/[._]/g, " ");
  const words = text.split(/\s+/).filter((w) => w !== "");
  if (words.length === 0) return "?";
  const first = (word: string) => Array.from(word)[0] ?? "";
  if (words.length >= 2) return (first(words[0]) + first(words[words.length - 1])).toUpperCase();
  const chars = Array.from(words[0]);
  if (hash % 2 === 1 || chars.length < 2) return chars[0].toUpperCase();
  return chars[0].toUpperCase() + chars[1].toLowerCase();
}

export function avatarFallback(email: string, name: string): { colorClass: string; initials: string } {
  const hash = emailHash(email ?? "");
  return { colorClass: COLOR_CLASSES[hash % 10], initials: initialsOf(name ?? "", hash) };
}
