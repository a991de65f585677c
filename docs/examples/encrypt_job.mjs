// Encrypts a print job for one Lumaquill device and makes the message a relay delivers, with
// nothing but Node.js's built-in crypto module.
//
//     node encrypt_job.mjs PUBLIC_KEY_TEXT JOB_JSON
//
// prints the message to publish under the device's printer ID, {"data":"<envelope>"}.
import { constants, createCipheriv, createPublicKey, publicEncrypt, randomBytes } from "node:crypto";
import { pathToFileURL } from "node:url";

// The envelope of `job` for the device whose public key text (Base64 DER) is given.
export function sealJob(publicKeyText, job) {
  const publicKey = createPublicKey({ key: Buffer.from(publicKeyText, "base64"), format: "der", type: "spki" });
  const aesKey = randomBytes(32); // a fresh key for every job
  const nonce = randomBytes(12);
  const cipher = createCipheriv("aes-256-gcm", aesKey, nonce);
  const ciphertext = Buffer.concat([cipher.update(JSON.stringify(job), "utf8"), cipher.final()]);
  const tag = cipher.getAuthTag(); // 16 bytes
  // oaepHash sets the OAEP hash; MGF1 takes the same hash, SHA-256, as the envelope wants.
  const encryptedKey = publicEncrypt(
    { key: publicKey, padding: constants.RSA_PKCS1_OAEP_PADDING, oaepHash: "sha256" },
    aesKey,
  ); // 256 bytes for the device's 2048-bit key
  return Buffer.concat([encryptedKey, nonce, ciphertext, tag]).toString("base64");
}

// The event data for the relay: the wrapper with the envelope as its `data`.
export function relayMessage(publicKeyText, job) {
  return JSON.stringify({ data: sealJob(publicKeyText, job) });
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  if (process.argv.length !== 4) {
    console.error("usage: node encrypt_job.mjs PUBLIC_KEY_TEXT JOB_JSON");
    process.exit(2);
  }
  console.log(relayMessage(process.argv[2], JSON.parse(process.argv[3])));
}
