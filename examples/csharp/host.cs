// A host that sends one e-mail through ses-send.
//
//     mono host.exe TOOL TIMEOUT_SECONDS name=value...      (host.exe on Windows)
//
// TOOL is the path of ses-send (ses-send.exe on Windows), or its name when it is on PATH; each
// name=value becomes one request parameter (region, access_key, secret_key, from, to, subject,
// plain_content, html_content). A real host takes the keys from its own secret store: the tool
// reads them from its standard input only.
//
// Prints one line and exits with its status:
//     sent: <MessageId>                    0   SES accepted the message
//     refused (final): <the tool's error>  1   the tool answered with a failure reply; the request,
//                                              the machine's settings or the service's refusal must
//                                              change before it is sent again
//     refused (retry): <the tool's error>  1   a temporary failure, worth a later attempt (the
//                                              message may still have gone out)
//     failed: <what went wrong>            2   no reply: the tool is missing, died or stalled
//     invalid: <what is wrong>             3   the host's own check: a parameter name the tool
//                                              does not read (the tool was not started)
//
// Build with Mono: mcs -out:host.exe host.cs (or csc with .NET Framework on Windows); the
// process calls are the same on Windows and Linux.

using System;
using System.Collections.Generic;
using System.ComponentModel;
using System.Diagnostics;
using System.Globalization;
using System.IO;
using System.Reflection;
using System.Text;
using System.Threading.Tasks;

// The tool gave no reply: the host's side of a failure.
class ToolFailure : Exception
{
    public ToolFailure(string message) : base(message) { }
}

// The reply line, decoded: Result is set only when the message was sent.
class Reply
{
    public string Result;
    public string Error = "";
}

static class Host
{
    const string Sent = "Email sent successfully. MessageId: ";

    // The names the tool reads; it ignores any other name without a word, so a misspelled one
    // would quietly leave its value out of the message.
    static readonly string[] ParameterNames = {
        "region", "access_key", "secret_key", "from", "to", "subject", "html_content",
        "plain_content",
    };

    // Texts that mark a failure the tool retried as final all the same: no later try can succeed
    // until a setting changes (the endpoint's scheme, the proxy, its credentials, a refused
    // certificate, a CA bundle Windows cannot use). See "Handling failures" in doc/hosts.md.
    static readonly string[] NeedsANewSetting = {
        "unsupported URL scheme ", "invalid proxy URL", "unsupported proxy scheme ",
        "no host in proxy URL", "the proxy answered with status 401",
        "the proxy answered with status 403", "the proxy answered with status 407",
        " failed: certificate ", "failed to load custom CA bundle PEM file",
    };

    // "sent", "retry" (a temporary failure: worth a later attempt, though the message may still
    // have gone out) or "final" (the request, the machine's settings or the service's refusal must
    // change first).
    static string Classify(Reply reply)
    {
        if (reply.Result != null) return "sent";
        string error = reply.Error ?? "";
        if (error.StartsWith("failed to send email: ", StringComparison.Ordinal) &&
            (error.Contains("exceeded maximum number of attempts, ") ||
             error.Contains("failed to get rate limit token, ")))
        {
            foreach (string text in NeedsANewSetting)
            {
                if (error.Contains(text)) return "final";
            }
            return "retry";
        }
        return "final";
    }

    // The tool compares names after lower-casing them; so does this check, for the ASCII letters
    // the eight names are made of.
    static string AsciiLower(string text)
    {
        var lowered = new StringBuilder(text.Length);
        foreach (char c in text) lowered.Append(c >= 'A' && c <= 'Z' ? (char)(c + ('a' - 'A')) : c);
        return lowered.ToString();
    }

    static string UnknownName(List<KeyValuePair<string, string>> parameters)
    {
        foreach (var parameter in parameters)
        {
            if (Array.IndexOf(ParameterNames, AsciiLower(parameter.Key)) < 0) return parameter.Key;
        }
        return null;
    }

    // A text as a JSON string.
    static string JsonString(string text)
    {
        var json = new StringBuilder("\"");
        foreach (char c in text)
        {
            if (c == '"' || c == '\\') json.Append('\\').Append(c);
            else if (c < 0x20) json.AppendFormat(CultureInfo.InvariantCulture, "\\u{0:x4}", (int)c);
            else json.Append(c);
        }
        return json.Append('"').ToString();
    }

    static string Request(List<KeyValuePair<string, string>> parameters)
    {
        var items = new List<string>();
        foreach (var parameter in parameters)
        {
            items.Add("{\"inputname\":" + JsonString(parameter.Key) + ",\"compvalue\":" +
                      JsonString(parameter.Value) + "}");
        }
        return "{\"params\":[" + string.Join(",", items) + "]}";
    }

    // The reply has one fixed shape, {"result":<string or null>,"error":<string>}, so a reader of
    // JSON strings is all this host needs; a host with a JSON library uses that instead.
    class ReplyReader
    {
        readonly string line;
        int at;

        public ReplyReader(string line) { this.line = line; }

        public bool Literal(string text)
        {
            if (string.CompareOrdinal(line, at, text, 0, text.Length) != 0) return false;
            at += text.Length;
            return true;
        }

        public string String()
        {
            if (!Literal("\"")) return null;
            var text = new StringBuilder();
            while (at < line.Length)
            {
                char c = line[at++];
                if (c == '"') return text.ToString();
                if (c != '\\') { text.Append(c); continue; }
                if (at == line.Length) return null;
                char escape = line[at++];
                switch (escape)
                {
                    case 'b': text.Append('\b'); break;
                    case 'f': text.Append('\f'); break;
                    case 'n': text.Append('\n'); break;
                    case 'r': text.Append('\r'); break;
                    case 't': text.Append('\t'); break;
                    case 'u':
                        int code;
                        if (at + 4 > line.Length ||
                            !int.TryParse(line.Substring(at, 4), NumberStyles.AllowHexSpecifier,
                                          CultureInfo.InvariantCulture, out code))
                        {
                            return null;
                        }
                        at += 4;
                        text.Append((char)code);  // a surrogate pair arrives as its two halves
                        break;
                    default: text.Append(escape); break;  // \" \\ \/
                }
            }
            return null;
        }

        public bool AtEnd { get { return at == line.Length; } }
    }

    static Reply ParseReply(string line)
    {
        var reader = new ReplyReader(line);
        var reply = new Reply();
        bool ok = reader.Literal("{\"result\":");
        if (ok && !reader.Literal("null")) ok = (reply.Result = reader.String()) != null;
        ok = ok && reader.Literal(",\"error\":") && (reply.Error = reader.String()) != null &&
             reader.Literal("}") && reader.AtEnd;
        if (!ok) throw new ToolFailure("unreadable reply " + JsonString(line));
        return reply;
    }

    // Ends the tool and whatever it started. .NET Core 3.0 and later do it themselves; Mono and
    // .NET Framework end only the one process, so the rest is found here: with taskkill on Windows,
    // through /proc on Linux.
    static void KillTree(Process process)
    {
        try
        {
            MethodInfo killTree = typeof(Process).GetMethod("Kill", new[] { typeof(bool) });
            if (killTree != null)
            {
                killTree.Invoke(process, new object[] { true });
                return;
            }
            if (Environment.OSVersion.Platform == PlatformID.Win32NT)
            {
                var taskkill = new ProcessStartInfo("taskkill", "/T /F /PID " + process.Id)
                {
                    UseShellExecute = false,
                    CreateNoWindow = true,
                };
                using (Process killer = Process.Start(taskkill)) killer.WaitForExit();
            }
            // Found first: once the tool is gone, its children no longer show as its own. Then
            // the tool itself, in case nothing above ended it.
            List<int> descendants = Descendants(process.Id);
            process.Kill();
            foreach (int id in descendants)
            {
                try { Process.GetProcessById(id).Kill(); }
                catch (ArgumentException) { }          // gone already
                catch (InvalidOperationException) { }  // likewise
            }
        }
        catch (InvalidOperationException) { }  // the tool had ended on its own
        catch (Win32Exception) { }             // likewise, as some runtimes report it
    }

    static List<int> Descendants(int id)
    {
        var found = new List<int>();
        string tasks = "/proc/" + id + "/task";
        if (!Directory.Exists(tasks)) return found;
        try
        {
            foreach (string task in Directory.GetDirectories(tasks))
            {
                foreach (string child in File.ReadAllText(Path.Combine(task, "children"))
                             .Split(new[] { ' ' }, StringSplitOptions.RemoveEmptyEntries))
                {
                    int childId = int.Parse(child, CultureInfo.InvariantCulture);
                    found.Add(childId);
                    found.AddRange(Descendants(childId));
                }
            }
        }
        catch (IOException) { }  // a process that ended while it was looked at
        catch (UnauthorizedAccessException) { }
        return found;
    }

    // Reads up to the first line feed; null when the output ends before one.
    static string ReadLine(StreamReader output)
    {
        var line = new StringBuilder();
        for (int c; (c = output.Read()) >= 0;)
        {
            if (c == '\n') return line.ToString();
            line.Append((char)c);
        }
        return null;
    }

    // Runs the tool once and returns its decoded reply.
    static Reply SendEmail(string tool, string request, double timeoutSeconds)
    {
        var start = new ProcessStartInfo(tool)
        {
            UseShellExecute = false,
            CreateNoWindow = true,
            RedirectStandardInput = true,
            RedirectStandardOutput = true,
            RedirectStandardError = true,
            // The request is UTF-8 without a byte-order mark, which the tool would not take for
            // the start of a JSON document; the reply is UTF-8 too.
            StandardInputEncoding = new UTF8Encoding(false),
            StandardOutputEncoding = new UTF8Encoding(false),
            StandardErrorEncoding = new UTF8Encoding(false),
        };
        Process process;
        try
        {
            process = Process.Start(start);
        }
        catch (Win32Exception error)
        {
            throw new ToolFailure("could not start " + tool + ": " +
                                  new Win32Exception(error.NativeErrorCode).Message);
        }
        using (process)
        {
            // Standard error is read as it comes (and dropped), so the tool never blocks on a full
            // pipe.
            process.ErrorDataReceived += (sender, received) => { };
            process.BeginErrorReadLine();

            // Writing and reading on a task of their own, so that the deadline holds even while
            // either blocks; stopping the tool ends both.
            Task<string> talk = Task.Run(() =>
            {
                try
                {
                    // In one go, then closed: the tool answers as soon as the request is complete.
                    process.StandardInput.Write(request);
                    process.StandardInput.Close();
                }
                catch (IOException)
                {
                    // A broken pipe: the tool is gone before it read the request (or all of it).
                    // What it printed, or nothing, tells.
                }
                return ReadLine(process.StandardOutput);
            });
            if (!talk.Wait(TimeSpan.FromSeconds(timeoutSeconds)))
            {
                KillTree(process);
                throw new ToolFailure("no reply within " +
                                      timeoutSeconds.ToString(CultureInfo.InvariantCulture) +
                                      " s; the tool was stopped");
            }
            string line = talk.Result;
            if (line == null)
            {
                string how = process.WaitForExit(5000)
                                 ? "exit code " + process.ExitCode
                                 : "still running";
                throw new ToolFailure("the tool ended without a reply (" + how + ")");
            }
            return ParseReply(line);
        }
    }

    static int Main(string[] args)
    {
        if (args.Length < 2)
        {
            Console.Error.WriteLine("usage: host.exe TOOL TIMEOUT_SECONDS name=value...");
            return 2;
        }
        var output = new StreamWriter(Console.OpenStandardOutput(), new UTF8Encoding(false));
        output.NewLine = "\n";
        output.AutoFlush = true;

        var parameters = new List<KeyValuePair<string, string>>();
        for (int i = 2; i < args.Length; ++i)
        {
            int equals = args[i].IndexOf('=');
            parameters.Add(equals < 0
                               ? new KeyValuePair<string, string>(args[i], "")
                               : new KeyValuePair<string, string>(args[i].Substring(0, equals),
                                                                  args[i].Substring(equals + 1)));
        }
        string unknown = UnknownName(parameters);
        if (unknown != null)
        {
            output.WriteLine("invalid: unknown parameter name " + JsonString(unknown) +
                             "; ses-send reads " + string.Join(", ", ParameterNames));
            return 3;
        }

        Reply reply;
        try
        {
            reply = SendEmail(args[0], Request(parameters),
                              double.Parse(args[1], CultureInfo.InvariantCulture));
        }
        catch (ToolFailure failure)
        {
            output.WriteLine("failed: " + failure.Message);
            return 2;
        }
        // "result" is a string only on success; the exit status of the tool is always 0.
        string kind = Classify(reply);
        if (kind == "sent")
        {
            string id = reply.Result.StartsWith(Sent, StringComparison.Ordinal)
                            ? reply.Result.Substring(Sent.Length)
                            : reply.Result;
            output.WriteLine("sent: " + id);
            return 0;
        }
        output.WriteLine("refused (" + kind + "): " + reply.Error);
        return 1;
    }
}
