// The providers' own libraries, driven by tarn's tests:
//   node oracle.cjs sign SCHEME BODYFILE TIMESTAMP         -> the headers, as a JSON object
//   node oracle.cjs verify SCHEME BODYFILE HEADERSFILE     -> "ok" (status 0) or why not (1)
// The secret comes from ORACLE_SECRET, never from the command line. HEADERSFILE holds a JSON
// object of header names (any case) to values. Schemes: stripe, standard-webhooks, svix,
// github, v1a (ed25519 through node's crypto, whsk_/whpk_ keys).
'use strict';
const fs = require('fs');
const crypto = require('crypto');

const [cmd, scheme, bodyFile, extra] = process.argv.slice(2);
const secret = process.env.ORACLE_SECRET || '';
const body = fs.readFileSync(bodyFile);
const lower = (h) => Object.fromEntries(Object.entries(h).map(([k, v]) => [k.toLowerCase(), v]));

function ed25519Key(text, kind) {
  const raw = Buffer.from(text.slice(5), 'base64');
  if (kind === 'private') {
    const der = Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), raw.subarray(0, 32)]);
    return crypto.createPrivateKey({ key: der, format: 'der', type: 'pkcs8' });
  }
  const der = Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'), raw]);
  return crypto.createPublicKey({ key: der, format: 'der', type: 'spki' });
}

async function sign() {
  const ts = Number(extra);
  const id = 'msg_oracle' + ts;
  switch (scheme) {
    case 'stripe': {
      const stripe = require('stripe')('sk_test_oracle');
      // Stripe's library reads the payload as UTF-8 text.
      return { 'Stripe-Signature': stripe.webhooks.generateTestHeaderString({ payload: body.toString('utf8'), secret, timestamp: ts }) };
    }
    case 'standard-webhooks': {
      const { Webhook } = require('standardwebhooks');
      return { 'webhook-id': id, 'webhook-timestamp': String(ts), 'webhook-signature': new Webhook(secret).sign(id, new Date(ts * 1000), body) };
    }
    case 'svix': {
      const { Webhook } = require('svix');
      return { 'svix-id': id, 'svix-timestamp': String(ts), 'svix-signature': new Webhook(secret).sign(id, new Date(ts * 1000), body.toString('utf8')) };
    }
    case 'github': {
      const { sign } = await import('@octokit/webhooks-methods');
      return { 'X-Hub-Signature-256': await sign(secret, body.toString('utf8')) };
    }
    case 'v1a': {
      const sig = crypto.sign(null, Buffer.concat([Buffer.from(`${id}.${ts}.`), body]), ed25519Key(secret, 'private'));
      return { 'webhook-id': id, 'webhook-timestamp': String(ts), 'webhook-signature': 'v1a,' + sig.toString('base64') };
    }
  }
  throw new Error('unknown scheme ' + scheme);
}

async function verify() {
  const h = lower(JSON.parse(fs.readFileSync(extra, 'utf8')));
  switch (scheme) {
    case 'stripe': {
      const stripe = require('stripe')('sk_test_oracle');
      return stripe.webhooks.signature.verifyHeader(body.toString('utf8'), h['stripe-signature'], secret);
    }
    case 'standard-webhooks': {
      const { Webhook } = require('standardwebhooks');
      new Webhook(secret).verify(body, h, { jsonParse: false });
      return true;
    }
    case 'svix': {
      const { Webhook } = require('svix');
      new Webhook(secret).verify(body.toString('utf8'), h);
      return true;
    }
    case 'github': {
      const { verify: check } = await import('@octokit/webhooks-methods');
      if (!(await check(secret, body.toString('utf8'), h['x-hub-signature-256'])))
        throw new Error('signature does not match');
      return true;
    }
    case 'v1a': {
      const [id, ts] = [h['webhook-id'], h['webhook-timestamp']];
      const ok = (h['webhook-signature'] || '').split(' ').some((e) => e.startsWith('v1a,') &&
        crypto.verify(null, Buffer.concat([Buffer.from(`${id}.${ts}.`), body]), ed25519Key(secret, 'public'), Buffer.from(e.slice(4), 'base64')));
      if (!ok) throw new Error('no matching v1a signature');
      return true;
    }
  }
  throw new Error('unknown scheme ' + scheme);
}

(async () => {
  try {
    if (cmd === 'sign') {
      process.stdout.write(JSON.stringify(await sign()) + '\n');
    } else if (cmd === 'verify') {
      await verify();
      process.stdout.write('ok\n');
    } else {
      throw new Error('usage: oracle.cjs sign|verify ...');
    }
  } catch (e) {
    // The libraries' messages name the header, never the secret.
    process.stdout.write('rejected: ' + e.message.split('\n')[0] + '\n');
    process.exit(1);
  }
})();
