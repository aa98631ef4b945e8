// The words of the People section and of shared chats: who is in a chat, what an invitation did,
// what a held agent wants to do, and the safety code as typed, scanned and shown.

// What a QR code must begin with to be a safety code.
export const CODE_PREFIX = "qlm-code:";
// Eight groups of four digits.
export const CODE_PLACEHOLDER = Array(8).fill("0000").join(" ");

// The safety code in a scanned QR text, or null for any other QR code.
export function scannedCode(text) {
  const s = String(text ?? "");
  return s.startsWith(CODE_PREFIX) ? s.slice(CODE_PREFIX.length).trim() : null;
}

// The code's groups of digits, each shown whole so that a line breaks only between groups.
export const codeGroups = (code) => String(code ?? "").split(/\s+/).filter(Boolean);

// A person's or member's name, else their handle, else what is known.
export const personName = (p) => p?.name || p?.handle || p?.email || "Someone";

// The other members of a shared chat.
export const otherMembers = (chat) => (chat?.members ?? []).filter((m) => !m.me);

// "Ben and Cleo", or "no one else now" when the others have all gone.
export function othersLine(chat) {
  const names = otherMembers(chat).map(personName);
  if (!names.length) return "no one else now";
  if (names.length === 1) return names[0];
  return `${names.slice(0, -1).join(", ")} and ${names.at(-1)}`;
}

// Whether the invite form needs the second field: a username (no "@" in it) needs their e-mail.
export const needsEmail = (to) => {
  const s = String(to ?? "").trim().replace(/^@/, "");
  return s.length > 0 && !s.includes("@");
};

// What the page says once an invitation went out.
export function invitedText(answer, to) {
  const name = answer?.name || to;
  if (answer?.state === "emailed") return `Invitation sent to ${to}, with a link to get the app.`;
  if (answer?.state === "accepted") return `${name} is now one of your people.`;
  return `Invitation sent to ${name}. They accept it in the app.`;
}

// What a held agent's tool would do, in plain words: "use web search (lakes)."
export function toolPlain(name, input) {
  const tool = String(name ?? "").replace(/^builtin__/, "").replace(/__/g, " ").replace(/_/g, " ").trim();
  const i = input && typeof input === "object" ? input : {};
  const first = ["path", "to", "url", "query", "number", "agent"].map((k) => i[k]).find((v) => v != null && String(v) !== "");
  const what = first == null ? "" : ` (${String(first).slice(0, 120)})`;
  return `use ${tool}${what}.`;
}
