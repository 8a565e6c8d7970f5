// The other side of the relay's cross-check, on node:crypto alone: it opens, verifies and decrypts
// what the program made, and seals, signs and encrypts for the program to check in turn. Reads the
// program's JSON from the file named first and writes its own JSON to standard output.
import crypto from 'node:crypto';
import fs from 'node:fs';

const input = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const bytes = (text) => {
  if (!/^[A-Za-z0-9_-]*$/.test(text)) throw new Error(`not unpadded base64url: ${text}`);
  return Buffer.from(text, 'base64url');
};
const text = (buf) => Buffer.from(buf).toString('base64url');
const labels = input.labels;

const der = (prefix, raw) => Buffer.concat([Buffer.from(prefix, 'hex'), raw]);
const x25519Private = (raw) => crypto.createPrivateKey({ key: der('302e020100300506032b656e04220420', raw), format: 'der', type: 'pkcs8' });
const x25519Public = (raw) => crypto.createPublicKey({ key: der('302a300506032b656e032100', raw), format: 'der', type: 'spki' });
const ed25519Private = (seed) => crypto.createPrivateKey({ key: der('302e020100300506032b657004220420', seed), format: 'der', type: 'pkcs8' });
const ed25519Public = (raw) => crypto.createPublicKey({ key: der('302a300506032b6570032100', raw), format: 'der', type: 'spki' });

// Sealed messages: version 1, 12-byte nonce, AES-256-GCM ciphertext and tag.
function sharedKey(ownPrivate, peerPublic) {
  const secret = crypto.diffieHellman({ privateKey: x25519Private(ownPrivate), publicKey: x25519Public(peerPublic) });
  return Buffer.from(crypto.hkdfSync('sha256', secret, Buffer.alloc(0), Buffer.from(labels.key), 32));
}
const additional = (from, to) => Buffer.from(`${labels.seal}\n${from}\n${to}`);
function seal(ownPrivate, peerPublic, from, to, plain) {
  const nonce = crypto.randomBytes(12);
  const cipher = crypto.createCipheriv('aes-256-gcm', sharedKey(ownPrivate, peerPublic), nonce);
  cipher.setAAD(additional(from, to));
  const body = Buffer.concat([cipher.update(plain), cipher.final(), cipher.getAuthTag()]);
  return Buffer.concat([Buffer.from([1]), nonce, body]);
}
function open(ownPrivate, peerPublic, from, to, sealed) {
  if (sealed.length < 29 || sealed[0] !== 1) throw new Error('not a sealed message');
  const decipher = crypto.createDecipheriv('aes-256-gcm', sharedKey(ownPrivate, peerPublic), sealed.subarray(1, 13));
  decipher.setAAD(additional(from, to));
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([decipher.update(sealed.subarray(13, sealed.length - 16)), decipher.final()]);
}

// Web Push, RFC 8291 with one aes128gcm record of RFC 8188.
const hmac = (key, data) => crypto.createHmac('sha256', key).update(data).digest();
function pushKeys(secret, auth, salt, uaPublic, asPublic) {
  const prkKey = hmac(auth, secret);
  const ikm = hmac(prkKey, Buffer.concat([Buffer.from('WebPush: info\0'), uaPublic, asPublic, Buffer.from([1])]));
  const prk = hmac(salt, ikm);
  return {
    key: hmac(prk, Buffer.from('Content-Encoding: aes128gcm\0\x01', 'latin1')).subarray(0, 16),
    nonce: hmac(prk, Buffer.from('Content-Encoding: nonce\0\x01', 'latin1')).subarray(0, 12),
  };
}
function decryptPush(uaPrivate, auth, body) {
  const salt = body.subarray(0, 16);
  if (body.readUInt32BE(16) !== 4096) throw new Error('record size is not 4096');
  const idLength = body[20];
  const asPublic = body.subarray(21, 21 + idLength);
  const ecdh = crypto.createECDH('prime256v1');
  ecdh.setPrivateKey(uaPrivate);
  const { key, nonce } = pushKeys(ecdh.computeSecret(asPublic), auth, salt, ecdh.getPublicKey(), asPublic);
  const record = body.subarray(21 + idLength);
  const decipher = crypto.createDecipheriv('aes-128-gcm', key, nonce);
  decipher.setAuthTag(record.subarray(record.length - 16));
  const plain = Buffer.concat([decipher.update(record.subarray(0, record.length - 16)), decipher.final()]);
  if (plain[plain.length - 1] !== 2) throw new Error('no final-record delimiter');
  return plain.subarray(0, plain.length - 1);
}
function encryptPush(uaPublic, auth, payload) {
  const ecdh = crypto.createECDH('prime256v1');
  const asPublic = ecdh.generateKeys();
  const salt = crypto.randomBytes(16);
  const { key, nonce } = pushKeys(ecdh.computeSecret(uaPublic), auth, salt, uaPublic, asPublic);
  const cipher = crypto.createCipheriv('aes-128-gcm', key, nonce);
  const body = Buffer.concat([cipher.update(Buffer.concat([payload, Buffer.from([2])])), cipher.final(), cipher.getAuthTag()]);
  const header = Buffer.alloc(21);
  salt.copy(header, 0);
  header.writeUInt32BE(4096, 16);
  header[20] = 65;
  return { body: Buffer.concat([header, asPublic, body]), privateKey: ecdh.getPrivateKey(), publicKey: asPublic, salt };
}

const { computer, phone } = input;
const computerSeed = bytes(computer.seed);
const computerSign = ed25519Public(bytes(computer.id));
const signInText = Buffer.from(`${labels.signIn}\n${computer.id}\n${input.nonce}`);
const proofText = Buffer.from(`${labels.device}\n${input.account}\n${computer.id}\n${input.at}`);
const pushed = encryptPush(bytes(input.push.p256dh), bytes(input.push.auth), Buffer.from(input.reply));

const out = {
  // What the program made, as this side reads it.
  opened: open(bytes(phone.box), bytes(computer.boxKey), computer.id, phone.id, bytes(input.sealed)).toString(),
  authValid: crypto.verify(null, signInText, computerSign, bytes(input.auth)),
  proofValid: crypto.verify(null, proofText, computerSign, bytes(input.proof)),
  pushPlain: decryptPush(bytes(input.push.privateKey), bytes(input.push.auth), bytes(input.push.body)).toString(),
  // What this side makes, for the program to read.
  boxKey: text(crypto.createPublicKey(x25519Private(bytes(phone.box))).export({ format: 'der', type: 'spki' }).subarray(12)),
  sealed: text(seal(bytes(phone.box), bytes(computer.boxKey), phone.id, computer.id, Buffer.from(input.reply))),
  auth: text(crypto.sign(null, signInText, ed25519Private(computerSeed))),
  proof: text(crypto.sign(null, proofText, ed25519Private(computerSeed))),
  push: { body: text(pushed.body), privateKey: text(pushed.privateKey), publicKey: text(pushed.publicKey), salt: text(pushed.salt) },
};
process.stdout.write(JSON.stringify(out));
