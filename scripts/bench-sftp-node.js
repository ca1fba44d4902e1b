// One timed download with node's ssh2-sftp-client, for scripts/bench-sftp:
// the streamed get (one read request at a time) or fastGet (parallel reads).
// Prints the transfer's own seconds (login excluded) on a line "seconds N".
// Usage: node bench-sftp-node.js PORT USER get|fastGet REMOTE LOCAL
// The password comes in SSHPASS; without it, the private key file in
// BENCH_KEY. Node finds the client in tests/e2e/node/node_modules (NODE_PATH).
'use strict';
const fs = require('fs');
const Client = require('ssh2-sftp-client');

const [port, user, mode, remote, local] = process.argv.slice(2);

(async () => {
  const sftp = new Client();
  const options = { host: '127.0.0.1', port: Number(port), username: user, readyTimeout: 60000 };
  if (process.env.SSHPASS) options.password = process.env.SSHPASS;
  else options.privateKey = fs.readFileSync(process.env.BENCH_KEY);
  try {
    await sftp.connect(options);
    const start = process.hrtime.bigint();
    if (mode === 'get') await sftp.get(remote, local);
    else if (mode === 'fastGet') await sftp.fastGet(remote, local);
    else throw new Error(`unknown mode ${mode}`);
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    console.log(`seconds ${seconds}`);
    await sftp.end();
  } catch (e) {
    console.log(`failed: ${e.message}`);
    process.exit(1);
  }
})();
