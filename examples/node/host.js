#!/usr/bin/env node
// A host that sends one e-mail through ses-send.
//
//     node host.js TOOL TIMEOUT_SECONDS name=value...
//
// TOOL is the path of ses-send; each name=value becomes one request parameter (region,
// access_key, secret_key, from, to, subject, plain_content, html_content). A real host takes
// the keys from its own secret store: the tool reads them from its standard input only.
//
// Prints one line and exits with its status:
//     sent: <MessageId>                   0   SES accepted the message
//     refused: <the tool's error text>    1   the tool answered with a failure reply
//     failed: <what went wrong>           2   no reply: the tool is missing, died or stalled
'use strict';

const { spawn } = require('node:child_process');

const SENT = 'Email sent successfully. MessageId: ';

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
      try {
        settle(null, JSON.parse(line));
      } catch {
        settle(new ToolFailure(`unreadable reply ${JSON.stringify(line)}`));
      }
    });
    // Standard error is read too (and dropped), so the tool never blocks on a full pipe.
    child.stderr.resume();
    child.on('close', (code, signal) => {
      const how = signal ? `killed by ${signal}` : `exit status ${code}`;
      settle(new ToolFailure(`the tool ended without a reply (${how})`));
    });
    // A tool that is gone before it read the request: what it printed, or nothing, tells.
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
  let reply;
  try {
    reply = await sendEmail(tool, params, Number(timeout));
  } catch (failure) {
    if (!(failure instanceof ToolFailure)) throw failure;
    console.log(`failed: ${failure.message}`);
    return 2;
  }
  // "result" is a string only on success; the exit status of the tool is always 0.
  if (typeof reply.result === 'string') {
    console.log(`sent: ${reply.result.replace(SENT, '')}`);
    return 0;
  }
  console.log(`refused: ${reply.error}`);
  return 1;
}

main(process.argv.slice(2)).then((status) => { process.exitCode = status; });
