// ssh2-sftp-client against the console server, as its README shows it: a put
// and a get of a file, then posixRename onto a name that exists. Prints one
// line per step, "STEP ok" or "STEP: the client's error"; the calling script
// compares the files.
// Usage: node ssh2_sftp_client_e2e.js PORT HOST-KEY-SHA256 LOCAL-DIR
// (the password comes in SSHPASS; the host key's SHA-256 in base64, unpadded).
'use strict';
const crypto = require('crypto');
const path = require('path');
const Client = require('ssh2-sftp-client');

const [port, hostKeySha256, localDir] = process.argv.slice(2);

async function step(name, action) {
  try {
    await action();
    console.log(`${name} ok`);
    return true;
  } catch (e) {
    console.log(`${name}: ${e.message}`);
    return false;
  }
}

(async () => {
  const sftp = new Client();
  let shownKey = '';
  const connected = await step('connect', () => sftp.connect({
    host: '127.0.0.1',
    port: Number(port),
    username: 'u',
    password: process.env.SSHPASS,
    readyTimeout: 60000,
    hostVerifier: (key) => {
      shownKey = crypto.createHash('sha256').update(key).digest('base64').replace(/=+$/, '');
      return shownKey === hostKeySha256;
    },
  }));
  if (!connected) {
    if (shownKey && shownKey !== hostKeySha256) console.log(`the server showed host key SHA256:${shownKey}`);
    process.exit(1);
  }
  let failed = 0;
  const steps = [
    ['put', () => sftp.put(path.join(localDir, 'node up.bin'), '/node/up.bin')],
    ['get', () => sftp.get('/node/up.bin', path.join(localDir, 'node back.bin'))],
    ['put source', () => sftp.put(path.join(localDir, 'source.txt'), '/node/source.txt')],
    ['posixRename', () => sftp.posixRename('/node/source.txt', '/node/target.txt')],
  ];
  for (const [name, action] of steps) {
    if (!(await step(name, action))) failed++;
  }
  await step('end', () => sftp.end());
  process.exit(failed ? 1 : 0);
})();
