#!/usr/bin/env node
// A host that sends one e-mail through ses-send.
//
//     node host.js TOOL TIMEOUT_SECONDS name=value...
//
// TOOL is the path of ses-send, or its name when it is on PATH; each name=value becomes one
// request parameter (region, access_key, secret_key, from, to, subject, plain_content,
// html_content). A real host takes the keys from its own secret store: the tool reads them from
// its standard input only.
//
// Prints one line and exits with its status:
//     sent: <MessageId>                    0   SES accepted the message
//     refused (final): <the tool's error>  1   the tool answered with a failure reply; the request,
//                                              the machine's settings or the service's refusal
//                                              must change before it is sent again
//     refused (retry): <the tool's error>  1   a temporary failure, worth a later attempt (the
//                                              message may still have gone out)
//     failed: <what went wrong>            2   no reply: the tool is missing, died or stalled
//     invalid: <what is wrong>             3   the host's own check: a parameter name the tool
//                                              does not read (the tool was not started)
'use strict';

const { spawn } = require('node:child_process');

const SENT = 'Email sent successfully. MessageId: ';

// The names the tool reads; it ignores any other name without a word, so a misspelled one would
// quietly leave its value out of the message.
const PARAMETER_NAMES = [
  'region', 'access_key', 'secret_key', 'from', 'to', 'subject', 'html_content', 'plain_content',
];

// Texts that mark a failure the tool retried as final all the same: no later try can succeed
// until a setting changes (the endpoint's scheme, the proxy, its credentials, a refused
// certificate, a CA bundle Windows cannot use). See "Handling failures" in doc/hosts.md.
const NEEDS_A_NEW_SETTING = [
  'unsupported URL scheme ', 'invalid proxy URL', 'unsupported proxy scheme ',
  'no host in proxy URL', 'the proxy answered with status 401',
  'the proxy answered with status 403', 'the proxy answered with status 407',
  ' failed: certificate ', 'failed to load custom CA bundle PEM file',
];

// 'sent', 'retry' (a temporary failure: worth a later attempt, though the message may still have
// gone out) or 'final' (the request, the machine's settings or the service's refusal must change
// first).
function classify(reply) {
  if (typeof reply.result === 'string') return 'sent';
  const error = reply.error;
  if (typeof error === 'string' && error.startsWith('failed to send email: ') &&
      (error.includes('exceeded maximum number of attempts, ') ||
       error.includes('failed to get rate limit token, ')) &&
      !NEEDS_A_NEW_SETTING.some((text) => error.includes(text))) {
    return 'retry';
  }
  return 'final';
}

// The first name the tool does not read, or undefined. The tool compares names after
// lower-casing them; so does this check, for the ASCII letters the eight names are made of.
function unknownName(params) {
  const lower = (name) => name.replace(/[A-Z]+/g, (letters) => letters.toLowerCase());
  const found = params.find(([name]) => !PARAMETER_NAMES.includes(lower(name)));
  return found && found[0];
}

// The tool gave no reply: the host's side of a failure.
class ToolFailure extends Error {}

// Runs the tool once; resolves to its decoded reply, {result: ..., error: ...}.
function sendEmail(tool, params, timeoutSeconds) {
  const request = JSON.stringify({
    params: params.map(([name, value]) => ({ inputname: name, compvalue: value })),
  });
  return new Promise((resolve, reject) => {
    const child = spawn(tool, [], { stdio: ['pipe', 'pipe', 'pipe'], windowsHide: true });
    let output = Buffer.alloc(0);
    let settled = false;
    const settle = (failure, reply) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      if (failure) reject(failure);
      else resolve(reply);
    };
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      settle(new ToolFailure(`no reply within ${timeoutSeconds} s; the tool was stopped`));
    }, timeoutSeconds * 1000);

    child.on('error', (error) => settle(new ToolFailure(`could not start ${tool}: ${error.code}`)));
    child.stdout.on('data', (chunk) => {
      output = Buffer.concat([output, chunk]);
      const end = output.indexOf(0x0a);
      if (end < 0) return;
      const line = output.subarray(0, end).toString('utf8');
      let reply;
      try {
        reply = JSON.parse(line);
      } catch {
        reply = null;
      }
      if (reply !== null && typeof reply === 'object') settle(null, reply);
      else settle(new ToolFailure(`unreadable reply ${JSON.stringify(line)}`));
    });
    // Standard error is read too (and dropped), so the tool never blocks on a full pipe.
    child.stderr.resume();
    child.on('close', (code, signal) => {
      const how = signal ? `killed by ${signal}` : `exit status ${code}`;
      settle(new ToolFailure(`the tool ended without a reply (${how})`));
    });
    // The request goes in one go. A tool that is gone before it read all of it (say, after a
    // refused request) breaks the pipe: the EPIPE arrives here and is ignored, since what the
    // tool printed, or nothing, tells. Without this handler it would end the host.
    child.stdin.on('error', () => {});
    child.stdin.end(request, 'utf8');
  });
}

async function main(argv) {
  if (argv.length < 2) {
    process.stderr.write('usage: node host.js TOOL TIMEOUT_SECONDS name=value...\n');
    return 2;
  }
  const [tool, timeout, ...pairs] = argv;
  const params = pairs.map((pair) => {
    const at = pair.indexOf('=');
    return at < 0 ? [pair, ''] : [pair.slice(0, at), pair.slice(at + 1)];
  });
  const unknown = unknownName(params);
  if (unknown !== undefined) {
    console.log(`invalid: unknown parameter name ${JSON.stringify(unknown)}; ` +
                `ses-send reads ${PARAMETER_NAMES.join(', ')}`);
    return 3;
  }
  let reply;
  try {
    reply = await sendEmail(tool, params, Number(timeout));
  } catch (failure) {
    if (!(failure instanceof ToolFailure)) throw failure;
    console.log(`failed: ${failure.message}`);
    return 2;
  }
  // "result" is a string only on success; the exit status of the tool is always 0.
  const kind = classify(reply);
  if (kind === 'sent') {
    console.log(`sent: ${reply.result.replace(SENT, '')}`);
    return 0;
  }
  console.log(`refused (${kind}): ${reply.error}`);
  return 1;
}

main(process.argv.slice(2)).then((status) => { process.exitCode = status; });
