// The C# binding (bindings/dotnet/PellandraIPC.cs) against the library of
// this build, under Mono: the binding agrees with the public header, texts
// travel as UTF-8, sends to receivers started from C# get their verdicts, the
// final function runs through a delegate, and errors come back as results.
//
//   mono BindingTest.exe HEADER VERSION
//       runs every case against include/PellandraIPC.h and the library's
//       expected version, and ends with 0 when all of them passed;
//   mono BindingTest.exe --exit-mode-receiver CHANNEL
//       the receiving host of the exit mode case: receives on CHANNEL without
//       a final function, so that the suicide instruction ends it.
//
// The secret is one of the test's own, named by PELLANDRA_SECRET_FILE for this
// process and its child. Steps wait for events (a receiver that judged a
// probe, a receiver gone, a thread or process ended), never for a time.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Security.Cryptography;
using System.Text;
using System.Text.RegularExpressions;
using System.Threading;
using Pellandra.Ipc;

static class BindingTest
{
    // Long enough for a loaded machine to start a process; a step that
    // succeeds ends its wait at once.
    static readonly TimeSpan Patience = TimeSpan.FromSeconds(60);
    // An instruction that receivers drop: it shows that one judges envelopes.
    const string ProbeInstruction = "DotnetTest_Probe";

    static string headerText;
    static string expectedVersion;
    static byte[] secret;
    static int channelCount;

    [DllImport("libc", SetLastError = true)]
    static extern int chmod(string path, uint mode);

    [DllImport("libc", SetLastError = true)]
    static extern int setenv(string name, string value, int overwrite);

    static int Main(string[] args)
    {
        if (args.Length == 2 && args[0] == "--exit-mode-receiver")
        {
            PellandraResult result = PellandraIpc.Receive(args[1], null);
            Console.Error.WriteLine("the exit mode's receive returned: " + result);
            return 3;
        }
        if (args.Length != 2)
        {
            Console.Error.WriteLine(
                "usage: BindingTest.exe HEADER VERSION | --exit-mode-receiver CHANNEL");
            return 2;
        }
        headerText = File.ReadAllText(args[0]);
        expectedVersion = args[1];
        string folder = Path.Combine(Path.GetTempPath(),
                                     "pellandra-dotnet-" + Process.GetCurrentProcess().Id + "-" +
                                         Guid.NewGuid().ToString("N").Substring(0, 8));
        try
        {
            MakeSecret(folder);
            return RunCases() ? 0 : 1;
        }
        finally
        {
            Directory.Delete(folder, true);
        }
    }

    static bool RunCases()
    {
        var cases = new List<KeyValuePair<string, Action>>
        {
            Case("the binding declares what the header declares", BindingMatchesHeader),
            Case("static texts are read, never freed", StaticTexts),
            Case("time value and digest of UTF-8 texts", TimeValueAndDigest),
            Case("a sleep on a UTF-8 channel is acted on", SleepOnUtf8Channel),
            Case("the suicide instruction runs the final function's delegate", FinalFunctionRuns),
            Case("an exception of the final function reaches the receiving host",
                 FinalFunctionThrows),
            Case("the exit mode ends the receiving process", ExitModeEndsTheProcess),
            Case("refused channel names and no receiver", RefusedWithoutReceiver),
            Case("refused envelopes while a receiver waits", RefusedWithReceiver),
            Case("texts that cannot travel are refused by the binding", TextsThatCannotTravel),
        };
        int failed = 0;
        foreach (var testCase in cases)
        {
            try
            {
                testCase.Value();
                Console.WriteLine("PASS  " + testCase.Key);
            }
            catch (Exception exception)
            {
                ++failed;
                Console.WriteLine("FAIL  " + testCase.Key + "\n" + exception);
            }
        }
        Console.WriteLine(failed == 0 ? "all " + cases.Count + " cases passed"
                                      : failed + " of " + cases.Count + " cases failed");
        return failed == 0;
    }

    static KeyValuePair<string, Action> Case(string name, Action body)
    {
        return new KeyValuePair<string, Action>(name, body);
    }

    // ------------------------------------------------------------------
    // The binding against the header.

    // PELLANDRA_RESULT_CHANNEL_NOT_UTF8 is ChannelNotUtf8.
    static string EnumNameOf(string headerName)
    {
        return string.Concat(headerName.Split('_').Select(
            part => part.Substring(0, 1) + part.Substring(1).ToLowerInvariant()));
    }

    static void BindingMatchesHeader()
    {
        var headerResults = new SortedDictionary<string, int>();
        foreach (Match define in Regex.Matches(headerText,
                                               @"^#define PELLANDRA_RESULT_(\w+)\s+(\d+)\s*$",
                                               RegexOptions.Multiline))
        {
            headerResults.Add(EnumNameOf(define.Groups[1].Value),
                              int.Parse(define.Groups[2].Value));
        }
        Check(headerResults.Count > 0, "the header has no PELLANDRA_RESULT_ definitions");
        var bindingResults = new SortedDictionary<string, int>();
        foreach (PellandraResult value in Enum.GetValues(typeof(PellandraResult)))
        {
            bindingResults.Add(value.ToString(), (int)value);
        }
        var differences = new List<string>();
        foreach (var result in headerResults)
        {
            int bound;
            if (!bindingResults.TryGetValue(result.Key, out bound))
            {
                differences.Add("missing in the enum: " + result.Key + " = " + result.Value);
            }
            else if (bound != result.Value)
            {
                differences.Add(result.Key + " is " + bound + " in the enum, " + result.Value +
                                " in the header");
            }
        }
        foreach (var result in bindingResults.Where(r => !headerResults.ContainsKey(r.Key)))
        {
            differences.Add("not in the header: " + result.Key + " = " + result.Value);
        }
        Check(differences.Count == 0, string.Join("; ", differences));

        // A declaration may break its line before the function's name.
        var headerFunctions = new SortedSet<string>(
            Regex.Matches(headerText, @"\nPELLANDRA_IPC_API[^;(]*?(PellandraMessage_\w+)\s*\(")
                .Cast<Match>()
                .Select(m => m.Groups[1].Value));
        var boundFunctions = new SortedSet<string>(
            typeof(PellandraNative)
                .GetMethods(BindingFlags.Public | BindingFlags.Static)
                .Where(m => (m.Attributes & MethodAttributes.PinvokeImpl) != 0)
                .Select(m => m.Name));
        Check(headerFunctions.Count > 0, "the header declares no function");
        Check(headerFunctions.SetEquals(boundFunctions),
              "the header declares " + string.Join(", ", headerFunctions) +
                  "; the binding imports " + string.Join(", ", boundFunctions));

        // The record: the header's members, in its order, one pointer each.
        Match record = Regex.Match(headerText, @"typedef struct PellandraMessage \{([^}]*)\}");
        Check(record.Success, "the header has no PellandraMessage record");
        string[] members = Regex.Matches(record.Groups[1].Value, @"const char \*(\w+);")
                               .Cast<Match>()
                               .Select(m => m.Groups[1].Value)
                               .ToArray();
        Check(members.Length == 9, "the header's record has " + members.Length + " members");
        Equal(members.Length * IntPtr.Size, Marshal.SizeOf(typeof(PellandraMessage)),
              "size of the record");
        for (int index = 0; index < members.Length; ++index)
        {
            Equal(index * IntPtr.Size,
                  (int)Marshal.OffsetOf(typeof(PellandraMessage), members[index]),
                  "offset of " + members[index]);
        }

        Equal(HeaderNumber("PELLANDRA_HASH_VALUE_LENGTH") + 1,
              PellandraNative.HashValueBufferSize, "HashValue buffer size");
        Equal(HeaderNumber("PELLANDRA_TIME_VALUE_BUFFER_SIZE"),
              PellandraNative.TimeValueBufferSize, "time value buffer size");
        Equal(HeaderText("PELLANDRA_INSTRUCTION_SUICIDE"), PellandraNative.InstructionSuicide,
              "suicide instruction");
        Equal(HeaderText("PELLANDRA_INSTRUCTION_SLEEP"), PellandraNative.InstructionSleep,
              "sleep instruction");
    }

    static int HeaderNumber(string name)
    {
        Match define = Regex.Match(headerText, @"^#define " + name + @"\s+(\d+)\s*$",
                                   RegexOptions.Multiline);
        Check(define.Success, "the header does not define " + name + " as a number");
        return int.Parse(define.Groups[1].Value);
    }

    static string HeaderText(string name)
    {
        Match define = Regex.Match(headerText, @"^#define " + name + @"\s+""([^""]*)""\s*$",
                                   RegexOptions.Multiline);
        Check(define.Success, "the header does not define " + name + " as a text");
        return define.Groups[1].Value;
    }

    static void StaticTexts()
    {
        Equal(expectedVersion, PellandraIpc.Version, "library version");
        Equal(PellandraIpc.Version, PellandraIpc.Version, "library version read again");
        foreach (PellandraResult result in Enum.GetValues(typeof(PellandraResult)))
        {
            string text = PellandraIpc.ResultText(result);
            Check(!string.IsNullOrEmpty(text) && text != "unknown result",
                  result + " has no text of its own: '" + text + "'");
            Equal(text, PellandraIpc.ResultText(result), "text of " + result + " read again");
        }
        Equal("success", PellandraIpc.ResultText(PellandraResult.Success), "text of Success");
        foreach (int none in new[] {-1, 9, 99, int.MaxValue, int.MinValue})
        {
            Equal("unknown result", PellandraIpc.ResultText((PellandraResult)none),
                  "text of the result " + none);
        }
        Equal(null, PellandraIpc.ReadStaticText(IntPtr.Zero), "text of a null pointer");
    }

    // ------------------------------------------------------------------
    // Stamping.

    static void TimeValueAndDigest()
    {
        string timeValue = PellandraIpc.TimeValue();
        Check(timeValue != null && Regex.IsMatch(timeValue, "^[0-9a-f]{1,16}$"),
              "time value '" + timeValue + "'");
        Equal(PellandraResult.Success, PellandraIpc.LastResult, "result of the time value");

        foreach (int size in new[] {0, 2})
        {
            byte[] small = new byte[Math.Max(size, 1)];
            Equal(0u, PellandraNative.PellandraMessage_GetTimeValue(small, (uint)size),
                  "time value into " + size + " bytes");
            Equal(PellandraResult.BufferTooSmall, PellandraIpc.LastResult,
                  "result of the time value into " + size + " bytes");
        }
        Equal(0u, PellandraNative.PellandraMessage_GetTimeValue(null, 64), "time value into null");
        Equal(PellandraResult.BufferTooSmall, PellandraIpc.LastResult, "result into null");

        // The digest input is From, To, the four pieces, the secret,
        // Instruction and Message: the library must get the UTF-8 bytes.
        string[] texts = {"Absender ✓", "kanäl", "797", "ba97", "", "",
                          PellandraNative.InstructionSleep, "Grüße — 日本語 🙂"};
        using (var native = new PellandraIpc.NativeTexts())
        {
            PellandraMessage record = RecordOf(native, texts);
            byte[] hash = new byte[PellandraNative.HashValueBufferSize];
            Equal(1, ComputeHash(ref record, hash), "digest");
            Equal(PellandraResult.Success, PellandraIpc.LastResult, "result of the digest");
            Equal(ExpectedDigest(texts), Encoding.ASCII.GetString(hash, 0, 128), "HashValue");
            Equal((byte)0, hash[128], "terminator of the HashValue");

            Equal(0, ComputeHash(ref record, new byte[PellandraNative.HashValueBufferSize - 1]),
                  "digest into 128 bytes");
            Equal(PellandraResult.BufferTooSmall, PellandraIpc.LastResult,
                  "result of the digest into 128 bytes");

            record.Message = IntPtr.Zero;
            Equal(0, ComputeHash(ref record, hash), "digest without a Message");
            Equal(PellandraResult.TextAbsent, PellandraIpc.LastResult,
                  "result of the digest without a Message");
        }
    }

    static int ComputeHash(ref PellandraMessage record, byte[] hash)
    {
        return PellandraNative.PellandraMessage_ComputeHashValue(ref record, hash,
                                                                 (uint)hash.Length);
    }

    // A record of From, To, the four pieces, Instruction and Message; no HashValue.
    static PellandraMessage RecordOf(PellandraIpc.NativeTexts native, string[] texts)
    {
        var record = new PellandraMessage();
        record.From = native.Add(texts[0]);
        record.To = native.Add(texts[1]);
        record.TimeValue1 = native.Add(texts[2]);
        record.TimeValue2 = native.Add(texts[3]);
        record.TimeValue3 = native.Add(texts[4]);
        record.TimeValue4 = native.Add(texts[5]);
        record.Instruction = native.Add(texts[6]);
        record.Message = native.Add(texts[7]);
        return record;
    }

    static string ExpectedDigest(string[] texts)
    {
        var input = new List<byte>();
        for (int index = 0; index < 6; ++index)
        {
            input.AddRange(Encoding.UTF8.GetBytes(texts[index]));
        }
        input.AddRange(secret);
        input.AddRange(Encoding.UTF8.GetBytes(texts[6] + texts[7]));
        using (SHA512 sha = SHA512.Create())
        {
            return string.Concat(sha.ComputeHash(input.ToArray()).Select(b => b.ToString("X2")));
        }
    }

    // ------------------------------------------------------------------
    // Receivers started from C#.

    static void SleepOnUtf8Channel()
    {
        string channel = UniqueChannel();
        int finalCalls = 0;
        PellandraResult callerWait = PellandraResult.Success;
        var receiver = new ReceiverThread(() =>
        {
            PellandraResult result = PellandraIpc.Receive(channel, () => ++finalCalls);
            // The thread keeps its claim after the call.
            callerWait = PellandraIpc.WaitUntilReceiverGone(channel, 0);
            return result;
        });
        WaitUntilReceiving(channel, receiver);
        Equal(PellandraResult.ActedOn,
              SendFresh("Köln ✓", channel, PellandraNative.InstructionSleep,
                        "gute Nacht — おやすみ 🙂"),
              "verdict on the sleep");
        Equal(PellandraResult.ReturnedOnSleep, receiver.Finish(), "receiver's result");
        Equal(0, finalCalls, "final function calls");
        Equal(PellandraResult.ReceiverIsCaller, callerWait, "the receiving thread's wait");
        Equal(PellandraResult.ReceiverGone, PellandraIpc.WaitUntilReceiverGone(channel, 60000),
              "wait once the receiving thread ended");
        Equal(PellandraResult.NoReceiver,
              SendFresh("host", channel, PellandraNative.InstructionSleep, "late"),
              "send after the receiver is gone");
    }

    static void FinalFunctionRuns()
    {
        string channel = UniqueChannel();
        int finalCalls = 0, finalThread = -1, receiverThread = -2;
        var receiver = new ReceiverThread(() =>
        {
            receiverThread = Thread.CurrentThread.ManagedThreadId;
            // Once passed, only the binding refers to this delegate.
            return PellandraIpc.Receive(channel, () =>
            {
                ++finalCalls;
                finalThread = Thread.CurrentThread.ManagedThreadId;
            });
        });
        WaitUntilReceiving(channel, receiver);
        // Collections while the library holds the function pointer. (Mono
        // scans native stacks conservatively, so under Mono they would spare
        // a delegate that nothing kept; .NET's precise collector would not.)
        for (int round = 0; round < 3; ++round)
        {
            GC.Collect();
            GC.WaitForPendingFinalizers();
        }
        Equal(PellandraResult.ActedOn,
              SendFresh("host", channel, PellandraNative.InstructionSuicide, "time to go"),
              "verdict on the suicide");
        Equal(PellandraResult.FinalFunctionRan, receiver.Finish(), "receiver's result");
        Equal(1, finalCalls, "final function calls");
        Equal(receiverThread, finalThread, "thread of the final function");
    }

    static void FinalFunctionThrows()
    {
        string channel = UniqueChannel();
        string thrownMessage = null;
        PellandraResult afterThrow = PellandraResult.Success;
        var receiver = new ReceiverThread(() =>
        {
            try
            {
                PellandraIpc.Receive(
                    channel, () => { throw new InvalidOperationException("shut down, ä"); });
            }
            catch (InvalidOperationException exception)
            {
                thrownMessage = exception.Message;
            }
            afterThrow = PellandraIpc.LastResult;
            // The library's call finished: the thread receives again.
            return PellandraIpc.Receive(channel, () => { });
        });
        WaitUntilReceiving(channel, receiver);
        Equal(PellandraResult.ActedOn,
              SendFresh("host", channel, PellandraNative.InstructionSuicide, "go"),
              "verdict on the suicide");
        // The thread's next call takes the channel again.
        WaitUntilReceiving(channel, receiver);
        Equal(PellandraResult.ActedOn,
              SendFresh("host", channel, PellandraNative.InstructionSleep, "again"),
              "verdict on the sleep");
        Equal(PellandraResult.ReturnedOnSleep, receiver.Finish(), "second receive's result");
        Equal("shut down, ä", thrownMessage, "exception from Receive");
        Equal(PellandraResult.FinalFunctionRan, afterThrow, "result after the exception");
    }

    static void ExitModeEndsTheProcess()
    {
        string channel = UniqueChannel();
        var start = new ProcessStartInfo(Process.GetCurrentProcess().MainModule.FileName,
                                         "--debug \"" + Assembly.GetExecutingAssembly().Location +
                                             "\" --exit-mode-receiver \"" + channel + "\"");
        start.UseShellExecute = false;
        start.RedirectStandardError = true;
        using (Process child = Process.Start(start))
        {
            string childErrors = null;
            var errorReader = new Thread(() => childErrors = child.StandardError.ReadToEnd());
            errorReader.Start();
            try
            {
                WaitUntilReceiving(channel, () => !child.HasExited);
                Equal(PellandraResult.ActedOn,
                      SendFresh("host", channel, PellandraNative.InstructionSuicide, "exit"),
                      "verdict on the suicide");
                Equal(PellandraResult.ReceiverGone,
                      PellandraIpc.WaitUntilReceiverGone(channel, 60000),
                      "wait for the ended process");
                Check(child.WaitForExit((int)Patience.TotalMilliseconds), "the child did not end");
            }
            finally
            {
                if (!child.HasExited)
                {
                    child.Kill();
                    child.WaitForExit();
                }
                errorReader.Join();
            }
            Equal(0, child.ExitCode, "the child's exit status (its errors: " + childErrors + ")");
        }
    }

    // ------------------------------------------------------------------
    // Errors.

    // The send of a stamped record with the given To bytes, on the raw
    // functions: the byte it returns and the result it leaves.
    static KeyValuePair<byte, PellandraResult> RawSend(byte[] to, bool absentMessage)
    {
        using (var native = new PellandraIpc.NativeTexts())
        {
            PellandraMessage record = RecordOf(native, new[] {"host", "stamped",
                                                              PellandraIpc.TimeValue(), "", "", "",
                                                              ProbeInstruction, "hello"});
            byte[] hash = new byte[PellandraNative.HashValueBufferSize];
            Equal(1, ComputeHash(ref record, hash), "digest of the raw record");
            record.HashValue = native.Add(hash);
            record.To = to == null ? IntPtr.Zero : native.Add(to);
            if (absentMessage)
            {
                record.Message = IntPtr.Zero;
            }
            byte sent = PellandraNative.PellandraMessage_SendMessage(ref record);
            return new KeyValuePair<byte, PellandraResult>(sent, PellandraIpc.LastResult);
        }
    }

    static void RefusedWithoutReceiver()
    {
        string free = UniqueChannel();
        string prefix = "d" + Process.GetCurrentProcess().Id + "-" +
                        Interlocked.Increment(ref channelCount);
        // 98 bytes fit a channel name on Linux; 'ä' takes two of them.
        string longest = prefix + new string('ä', (98 - prefix.Length) / 2) +
                         ((98 - prefix.Length) % 2 == 1 ? "x" : "");
        string tooLong = longest + "x";
        Equal(98, Encoding.UTF8.GetByteCount(longest), "bytes of the longest name");
        byte[] latin1 = {0x6b, 0x61, 0xe4, 0x6e, 0};
        var sends = new[]
        {
            new {Name = "no name", To = (byte[])null, Result = PellandraResult.ChannelAbsent},
            new {Name = "slash", To = PellandraIpc.Utf8("kan/äl"),
                 Result = PellandraResult.ChannelHasSeparator},
            new {Name = "backslash", To = PellandraIpc.Utf8("kan\\äl"),
                 Result = PellandraResult.ChannelHasSeparator},
            new {Name = "99 bytes", To = PellandraIpc.Utf8(tooLong),
                 Result = PellandraResult.ChannelTooLong},
            new {Name = "Latin-1 bytes", To = latin1, Result = PellandraResult.ChannelNotUtf8},
            new {Name = "98 bytes, nobody there", To = PellandraIpc.Utf8(longest),
                 Result = PellandraResult.NoReceiver},
            new {Name = "nobody there", To = PellandraIpc.Utf8(free),
                 Result = PellandraResult.NoReceiver},
        };
        foreach (var send in sends)
        {
            KeyValuePair<byte, PellandraResult> outcome = RawSend(send.To, false);
            Equal((byte)0, outcome.Key, "send to " + send.Name);
            Equal(send.Result, outcome.Value, "result of the send to " + send.Name);
        }
        Equal(PellandraResult.NoReceiver,
              PellandraIpc.Send(free, PellandraNative.InstructionSleep, "x"), "Send to nobody");

        // Refused at once, before the receiver claims anything.
        var receives = new[]
        {
            new {Name = "no name", Channel = (string)null, Result = PellandraResult.ChannelAbsent},
            new {Name = "slash", Channel = "kan/äl", Result = PellandraResult.ChannelHasSeparator},
            new {Name = "99 bytes", Channel = tooLong, Result = PellandraResult.ChannelTooLong},
        };
        int finalCalls = 0;
        foreach (var receive in receives)
        {
            Equal(receive.Result, PellandraIpc.Receive(receive.Channel, () => ++finalCalls),
                  "receive on " + receive.Name);
        }
        PellandraNative.PellandraMessage_Receiver(latin1, () => ++finalCalls);
        Equal(PellandraResult.ChannelNotUtf8, PellandraIpc.LastResult, "receive on Latin-1 bytes");
        Equal(0, finalCalls, "final function calls");

        Equal((byte)1,
              PellandraNative.PellandraMessage_WaitUntilReceiverGone(PellandraIpc.Utf8(free), 0),
              "wait on a free channel");
        Equal(PellandraResult.ReceiverGone, PellandraIpc.LastResult,
              "result of the wait on a free channel");
        Equal((byte)0,
              PellandraNative.PellandraMessage_WaitUntilReceiverGone(PellandraIpc.Utf8("a/b"), 0),
              "wait on a refused name");
        Equal(PellandraResult.ChannelHasSeparator, PellandraIpc.LastResult,
              "result of the wait on a refused name");
    }

    static void RefusedWithReceiver()
    {
        string channel = UniqueChannel();
        var receiver = new ReceiverThread(() => PellandraIpc.Receive(channel, () => { }));
        WaitUntilReceiving(channel, receiver);

        KeyValuePair<byte, PellandraResult> absent = RawSend(PellandraIpc.Utf8(channel), true);
        Equal((byte)0, absent.Key, "send without a Message");
        Equal(PellandraResult.TextAbsent, absent.Value, "result of the send without a Message");

        Equal(PellandraResult.EnvelopeTooLarge,
              PellandraIpc.Send(channel, ProbeInstruction, new string('ü', 2100)),
              "send of 4,200 bytes of Message");

        // Stamped for one Message, sent with another.
        using (var native = new PellandraIpc.NativeTexts())
        {
            PellandraMessage record = RecordOf(native, new[] {"host", channel,
                                                              PellandraIpc.TimeValue(), "", "", "",
                                                              PellandraNative.InstructionSleep,
                                                              "ä"});
            byte[] hash = new byte[PellandraNative.HashValueBufferSize];
            Equal(1, ComputeHash(ref record, hash), "digest");
            record.HashValue = native.Add(hash);
            record.Message = native.Add("a");
            Equal((byte)1, PellandraNative.PellandraMessage_SendMessage(ref record),
                  "send with another Message");
            Equal(PellandraResult.RefusedDigest, PellandraIpc.LastResult,
                  "verdict on the send with another Message");
        }

        Check(receiver.Running, "the receiver ended on a refused envelope");
        Equal(PellandraResult.ActedOn,
              SendFresh("host", channel, PellandraNative.InstructionSleep, "done"),
              "verdict on the sleep");
        Equal(PellandraResult.ReturnedOnSleep, receiver.Finish(), "receiver's result");
    }

    static void TextsThatCannotTravel()
    {
        string channel = UniqueChannel();
        foreach (string text in new[] {"before\0after", "lone \uD800 surrogate"})
        {
            bool refused = false;
            try
            {
                PellandraIpc.Send(channel, PellandraNative.InstructionSleep, text);
            }
            catch (ArgumentException)
            {
                refused = true;
            }
            Check(refused, "the text '" + text.Replace("\0", "\\0") + "' was not refused");
        }
    }

    // ------------------------------------------------------------------
    // Support.

    static void MakeSecret(string folder)
    {
        Directory.CreateDirectory(folder);
        CheckSystemCall(chmod(folder, Convert.ToUInt32("700", 8)), "chmod " + folder);
        var random = new Random();
        secret = new byte[71];
        for (int index = 0; index < secret.Length; ++index)
        {
            secret[index] = (byte)random.Next(1, 256);
        }
        string path = Path.Combine(folder, "envelope-secret");
        File.WriteAllText(path, string.Concat(secret.Select(b => b.ToString("x2"))) + "\n");
        CheckSystemCall(chmod(path, Convert.ToUInt32("600", 8)), "chmod " + path);
        // For the library, which reads the process's environment itself,
        // and for the child, which gets Mono's copy of it.
        CheckSystemCall(setenv("PELLANDRA_SECRET_FILE", path, 1), "setenv");
        Environment.SetEnvironmentVariable("PELLANDRA_SECRET_FILE", path);
    }

    static void CheckSystemCall(int status, string what)
    {
        Check(status == 0, what + " failed: error " + Marshal.GetLastWin32Error());
    }

    // A channel of its own for each case, with a character beyond ASCII.
    static string UniqueChannel()
    {
        return "kanäl-" + Process.GetCurrentProcess().Id + "-" +
               Interlocked.Increment(ref channelCount) + "-" +
               Guid.NewGuid().ToString("N").Substring(0, 8);
    }

    static long TimeValueNow()
    {
        return Convert.ToInt64(PellandraIpc.TimeValue(), 16);
    }

    // A stamped send; stamped and sent again only when its time value went
    // stale because the clock moved on by more than a second meanwhile (a
    // stalled machine) or fell back (the month's end): the time value
    // leaves the month out.
    static PellandraResult SendFresh(string from, string channel, string instruction,
                                     string message)
    {
        for (int attempt = 1;; ++attempt)
        {
            long before = TimeValueNow();
            PellandraResult result = PellandraIpc.Send(from, channel, instruction, message);
            long moved = TimeValueNow() - before;
            bool stale = result == PellandraResult.EnvelopeStale ||
                         result == PellandraResult.RefusedStale ||
                         result == PellandraResult.NotReceived;
            if (!stale || (moved >= 0 && moved <= 1) || attempt == 5)
            {
                return result;
            }
        }
    }

    static void WaitUntilReceiving(string channel, ReceiverThread receiver)
    {
        WaitUntilReceiving(channel, () => receiver.Running);
    }

    // Until the receiver judged a probe, after which it holds its ready lock
    // for the next envelope. The probe is sent again while the receiver has
    // not claimed the channel or is not ready yet, and the wait fails at once
    // on any other answer.
    static void WaitUntilReceiving(string channel, Func<bool> receiverRuns)
    {
        Stopwatch waited = Stopwatch.StartNew();
        while (true)
        {
            PellandraResult result = SendFresh("probe", channel, ProbeInstruction, "waiting?");
            if (result == PellandraResult.ReceivedNotActed)
            {
                return;
            }
            Check(result == PellandraResult.NoReceiver ||
                      result == PellandraResult.ReceiverNotReady,
                  "probe of the receiver: " + result + " (" + PellandraIpc.ResultText(result) +
                      ")");
            Check(receiverRuns(), "the receiver ended before it received");
            Check(waited.Elapsed < Patience, "the receiver did not receive within " + Patience);
            Thread.Sleep(5);
        }
    }

    // A receiver on a thread of its own; Finish joins it and gives its result.
    sealed class ReceiverThread
    {
        readonly Thread thread;
        PellandraResult result;
        Exception failure;

        public ReceiverThread(Func<PellandraResult> body)
        {
            thread = new Thread(() =>
            {
                try
                {
                    result = body();
                }
                catch (Exception exception)
                {
                    failure = exception;
                }
            });
            thread.IsBackground = true;
            thread.Start();
        }

        public bool Running
        {
            get { return thread.IsAlive; }
        }

        public PellandraResult Finish()
        {
            Check(thread.Join(Patience), "the receiver did not return");
            if (failure != null)
            {
                throw new Exception("the receiver's thread failed", failure);
            }
            return result;
        }
    }

    static void Check(bool condition, string what)
    {
        if (!condition)
        {
            throw new Exception(what);
        }
    }

    static void Equal<T>(T expected, T actual, string what)
    {
        Check(EqualityComparer<T>.Default.Equals(expected, actual),
              what + ": expected '" + expected + "', got '" + actual + "'");
    }
}
