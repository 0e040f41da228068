<?php
// A host that sends one e-mail through ses-send.
//
//     php host.php TOOL TIMEOUT_SECONDS name=value...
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

declare(strict_types=1);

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

// The tool gave no reply: the host's side of a failure.
final class ToolFailure extends RuntimeException {}

// 'sent', 'retry' (a temporary failure: worth a later attempt, though the message may still have
// gone out) or 'final' (the request, the machine's settings or the service's refusal must change
// first).
function classify(array $reply): string
{
    if (is_string($reply['result'] ?? null)) {
        return 'sent';
    }
    $error = $reply['error'] ?? null;
    if (is_string($error) && str_starts_with($error, 'failed to send email: ')
        && (str_contains($error, 'exceeded maximum number of attempts, ')
            || str_contains($error, 'failed to get rate limit token, '))) {
        foreach (NEEDS_A_NEW_SETTING as $text) {
            if (str_contains($error, $text)) {
                return 'final';
            }
        }
        return 'retry';
    }
    return 'final';
}

// The first name the tool does not read, or null. The tool compares names after lower-casing
// them; so does this check (strtolower() changes only ASCII letters).
function unknown_name(array $params): ?string
{
    foreach ($params as [$name]) {
        if (!in_array(strtolower($name), PARAMETER_NAMES, true)) {
            return $name;
        }
    }
    return null;
}

// The executable file TOOL names: a path as it is, a bare name looked up on PATH as a shell
// would; null when there is none.
function find_executable(string $tool): ?string
{
    $executable = fn (string $path) => is_file($path) && is_executable($path);
    if ($tool === '' || str_contains($tool, '/') || str_contains($tool, DIRECTORY_SEPARATOR)) {
        return $executable($tool) ? $tool : null;
    }
    foreach (explode(PATH_SEPARATOR, (string) getenv('PATH')) as $dir) {
        $path = ($dir === '' ? '.' : $dir) . DIRECTORY_SEPARATOR . $tool;
        if ($executable($path)) {
            return $path;
        }
    }
    return null;
}

// Runs the tool once and returns its decoded reply, ['result' => ..., 'error' => ...].
function send_email(string $tool, array $params, float $timeout): array
{
    $request = json_encode(
        ['params' => array_map(fn ($p) => ['inputname' => $p[0], 'compvalue' => $p[1]], $params)],
        JSON_THROW_ON_ERROR | JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES
    );
    // proc_open() starts a missing program all the same (it then exits with status 127).
    $path = find_executable($tool);
    if ($path === null) {
        throw new ToolFailure("could not start $tool: no such executable file");
    }
    $process = proc_open([$path], [0 => ['pipe', 'r'], 1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
    if ($process === false) {
        throw new ToolFailure("could not start $tool: " . (error_get_last()['message'] ?? 'proc_open failed'));
    }
    foreach ($pipes as $pipe) {
        stream_set_blocking($pipe, false);
    }
    // One loop writes the request, reads standard output up to the first line feed and drains
    // standard error (so the tool never blocks on a full pipe), all under one deadline.
    $deadline = microtime(true) + $timeout;
    $output = '';
    $unwritten = $request;
    $stdin = $pipes[0];
    $readers = [1 => $pipes[1], 2 => $pipes[2]];
    while (($end = strpos($output, "\n")) === false) {
        $left = $deadline - microtime(true);
        if ($left <= 0) {
            proc_terminate($process, 9);
            proc_close($process);
            throw new ToolFailure("no reply within {$timeout} s; the tool was stopped");
        }
        if (!isset($readers[1])) {
            // Its output is closed without a line feed: the tool is ending (or stays until the
            // deadline).
            $status = proc_get_status($process);
            if ($status['running']) {
                usleep(10000);
                continue;
            }
            proc_close($process);
            $how = $status['signaled'] ? "killed by signal {$status['termsig']}" : "exit status {$status['exitcode']}";
            throw new ToolFailure("the tool ended without a reply ($how)");
        }
        $read = array_values($readers);
        $write = $stdin ? [$stdin] : [];
        $except = null;
        if (@stream_select($read, $write, $except, (int) $left, (int) (fmod($left, 1) * 1e6)) === false) {
            continue;  // interrupted by a signal: the deadline still holds
        }
        if ($write) {
            // A tool that is gone before it read all of the request (say, after a refused one)
            // breaks the pipe: the "@" keeps fwrite()'s warning about it quiet, the rest of the
            // request is dropped, and what the tool printed, or nothing, tells.
            $sent = @fwrite($stdin, $unwritten);
            $unwritten = $sent === false ? '' : substr($unwritten, $sent);
            if ($unwritten === '') {
                fclose($stdin);
                $stdin = null;
            }
        }
        foreach ($read as $pipe) {
            $chunk = fread($pipe, 65536);
            if ($pipe === $pipes[1]) {
                $output .= (string) $chunk;
            }
            if (($chunk === '' || $chunk === false) && feof($pipe)) {
                unset($readers[array_search($pipe, $readers, true)]);
            }
        }
    }
    if ($stdin) {
        fclose($stdin);
    }
    proc_close($process);
    $reply = json_decode(substr($output, 0, $end), true);
    if (!is_array($reply)) {
        throw new ToolFailure('unreadable reply ' . json_encode(substr($output, 0, $end)));
    }
    return $reply;
}

function main(array $argv): int
{
    if (count($argv) < 3) {
        fwrite(STDERR, "usage: php host.php TOOL TIMEOUT_SECONDS name=value...\n");
        return 2;
    }
    $params = array_map(fn ($arg) => array_pad(explode('=', $arg, 2), 2, ''), array_slice($argv, 3));
    $unknown = unknown_name($params);
    if ($unknown !== null) {
        $shown = json_encode($unknown, JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES);
        echo "invalid: unknown parameter name $shown; ses-send reads ", implode(', ', PARAMETER_NAMES), "\n";
        return 3;
    }
    try {
        $reply = send_email($argv[1], $params, (float) $argv[2]);
    } catch (ToolFailure $failure) {
        echo 'failed: ', $failure->getMessage(), "\n";
        return 2;
    }
    // "result" is a string only on success; the exit status of the tool is always 0.
    $kind = classify($reply);
    if ($kind === 'sent') {
        echo 'sent: ', substr($reply['result'], strlen(SENT)), "\n";
        return 0;
    }
    echo "refused ($kind): ", $reply['error'] ?? '', "\n";
    return 1;
}

exit(main($argv));
