// Whether a pasted text is a checksum the program can check against: an MD5, SHA-1, SHA-256,
// SHA-384 or SHA-512 hex digest, with the algorithm's name before it or a file name after it.

const lengths: Record<number, string> = { 32: "MD5", 40: "SHA-1", 64: "SHA-256", 96: "SHA-384", 128: "SHA-512" };

function algoOf(word: string): string {
  const w = word.toLowerCase().replace(/[-_]/g, "");
  return { md5: "MD5", sha1: "SHA-1", sha256: "SHA-256", sha384: "SHA-384", sha512: "SHA-512" }[w] ?? "";
}

function fits(hex: string, algo: string): string {
  const by = lengths[hex.length];
  if (!by || !/^[0-9a-f]+$/i.test(hex)) return "";
  return !algo || algo === by ? by : "";
}

// The algorithm's display name, or "" when the text isn't such a checksum.
export function pastedChecksum(text: string): string {
  const t = text.trim();
  let m = /^([A-Za-z0-9-_]+)\s*[:=]?\s*([0-9A-Fa-f]+)$/.exec(t);
  if (m && algoOf(m[1]!)) return fits(m[2]!, algoOf(m[1]!));
  m = /^([A-Za-z0-9-_]+)\s*\((.*)\)\s*=\s*([0-9A-Fa-f]+)$/.exec(t);
  if (m) return algoOf(m[1]!) ? fits(m[3]!, algoOf(m[1]!)) : "";
  m = /^([0-9A-Fa-f]+)(?:\s+\*?\S.*)?$/.exec(t);
  return m ? fits(m[1]!, "") : "";
}
