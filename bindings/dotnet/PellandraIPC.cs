// PellandraIPC for .NET hosts: the library's C ABI (include/PellandraIPC.h)
// through P/Invoke, and a small layer that takes and gives .NET strings.
//
// Copy this file into the project and put the library beside the program:
// PellandraIPC.dll on Windows, of the process's architecture (x64 or x86);
// libPellandraIPC.so on Linux, found as the dynamic loader finds libraries.
// It compiles as C# 5 and later, for .NET Framework 4.5 and later, .NET and Mono.
//
// Texts travel as NUL-terminated UTF-8 bytes both ways, whatever the system's
// code page: the binding encodes and decodes them itself, so it does not rely
// on the marshaller's string conversions. A text that cannot travel as such a
// text (one holding U+0000 or a lone surrogate) is refused with an
// ArgumentException before the library is called.
using System;
using System.Runtime.ExceptionServices;
using System.Runtime.InteropServices;
using System.Text;

namespace Pellandra.Ipc
{
    /// <summary>
    /// Why the calling thread's last call of the library ended: the
    /// PELLANDRA_RESULT_ values of the header, under the same numbers.
    /// </summary>
    public enum PellandraResult
    {
        // Any of the five calls.
        Success = 0,
        OutOfMemory = 1,
        InternalError = 2,
        ForkedChild = 3,
        // The channel name (the send's To text, the receiver's argument).
        ChannelAbsent = 4,
        ChannelHasSeparator = 5,
        ChannelTooLong = 6,
        ChannelNotUtf8 = 7,
        LockUnavailable = 8,
        // The send.
        Delivered = 10,
        NoRecord = 11,
        TextAbsent = 12,
        TimeValueTooLong = 13,
        NoReceiver = 14,
        ReceiverNotReady = 15,
        EnvelopeTooLarge = 16,
        EnvelopeStale = 17,
        TransportFailed = 18,
        // The send: the verdict of a receiver that writes receipts.
        ActedOn = 19,
        ReceivedNotActed = 20,
        RefusedStale = 21,
        RefusedDigest = 22,
        RefusedUnreadable = 23,
        NotReceived = 24,
        // The send: the endpoint's listener runs as another user.
        ListenerNotOurs = 25,
        // The send, before connecting: a receiver would read the texts back otherwise.
        EnvelopeUnreadable = 26,
        // The receiver.
        ReturnedOnSleep = 30,
        FinalFunctionRan = 31,
        ExitMode = 32,
        ChannelWaitExpired = 33,
        SocketFailed = 34,
        BindFailed = 35,
        // The time value and the digest.
        BufferTooSmall = 40,
        SecretMissing = 41,
        SecretNotRegular = 42,
        SecretWrongOwner = 43,
        SecretOpenToOthers = 44,
        SecretUnreadable = 45,
        SecretMalformed = 46,
        // The wait for a receiver to be gone.
        ReceiverGone = 50,
        ReceiverStillThere = 51,
        ReceiverIsCaller = 52,
    }

    /// <summary>
    /// The header's PellandraMessage record: nine pointers to NUL-terminated
    /// UTF-8 texts, in the header's order. The library only reads it during a
    /// call; whoever fills it owns the texts (see PellandraIpc.Send for a
    /// record filled and freed by the binding).
    /// </summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct PellandraMessage
    {
        public IntPtr From;
        public IntPtr To;
        public IntPtr Instruction;
        public IntPtr Message;
        public IntPtr TimeValue1;
        public IntPtr TimeValue2;
        public IntPtr TimeValue3;
        public IntPtr TimeValue4;
        public IntPtr HashValue;
    }

    /// <summary>
    /// The function a receiver calls on the suicide instruction, on the
    /// receiving thread, before its call returns.
    /// </summary>
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void PellandraFinalFunction();

    /// <summary>
    /// The exported functions as the header declares them. Texts in are
    /// NUL-terminated UTF-8 bytes (PellandraIpc.Utf8 makes them); the two
    /// static texts out are pointers that the caller reads
    /// (PellandraIpc.ReadStaticText) and never frees.
    /// </summary>
    public static class PellandraNative
    {
        /// <summary>PellandraIPC.dll on Windows, libPellandraIPC.so elsewhere.</summary>
        public const string Library = "PellandraIPC";

        /// <summary>The instruction on which a receiver runs its final function or ends.</summary>
        public const string InstructionSuicide = "PellandraInstruction_Suicide";
        /// <summary>The instruction on which a receiver's call returns.</summary>
        public const string InstructionSleep = "PellandraInstruction_Sleep";
        /// <summary>A buffer that holds every HashValue text with its terminator.</summary>
        public const int HashValueBufferSize = 129;
        /// <summary>A buffer that holds every time value text with its terminator.</summary>
        public const int TimeValueBufferSize = 17;

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern byte PellandraMessage_SendMessage(ref PellandraMessage message);

        /// <summary>
        /// Blocks until an instruction ends the call. A null finalFunction is
        /// the exit mode: the suicide instruction ends the whole process. The
        /// delegate must stay reachable for the whole call (the marshaller
        /// does not see the library keep it): PellandraIpc.Receive does that.
        /// </summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void PellandraMessage_Receiver(byte[] channelName,
                                                            PellandraFinalFunction finalFunction);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern byte PellandraMessage_WaitUntilReceiverGone(byte[] channelName,
                                                                         uint milliseconds);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern uint PellandraMessage_GetTimeValue([Out] byte[] buffer, uint size);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int PellandraMessage_ComputeHashValue(ref PellandraMessage record,
                                                                   [Out] byte[] buffer, uint size);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int PellandraMessage_GetLastResult();

        /// <summary>A static text: read with PellandraIpc.ReadStaticText, never freed.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern IntPtr PellandraMessage_GetResultText(int result);

        /// <summary>A static text: read with PellandraIpc.ReadStaticText, never freed.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern IntPtr PellandraMessage_GetVersion();
    }

    /// <summary>
    /// The library with .NET strings: each call stamps, marshals and frees
    /// what it needs, and answers with the result that the library left on
    /// the calling thread.
    /// </summary>
    public static class PellandraIpc
    {
        private static readonly UTF8Encoding StrictUtf8 = new UTF8Encoding(false, true);

        /// <summary>The version of the library that is loaded, "MAJOR.MINOR.PATCH".</summary>
        public static string Version
        {
            get { return ReadStaticText(PellandraNative.PellandraMessage_GetVersion()); }
        }

        /// <summary>The result of the calling thread's last call of the library.</summary>
        public static PellandraResult LastResult
        {
            get { return (PellandraResult)PellandraNative.PellandraMessage_GetLastResult(); }
        }

        /// <summary>The library's short English text for a result.</summary>
        public static string ResultText(PellandraResult result)
        {
            return ReadStaticText(PellandraNative.PellandraMessage_GetResultText((int)result));
        }

        /// <summary>
        /// Stamps a message with the current time value and its HashValue and
        /// sends it to the receiver of the channel. Returns the verdict
        /// (ActedOn, ReceivedNotActed, a refusal, Delivered from a receiver
        /// without receipts) or why nothing was delivered (NoReceiver, a
        /// refused channel name, a secret that cannot be used, ...).
        /// </summary>
        public static PellandraResult Send(string channel, string instruction, string message)
        {
            return Send(AppDomain.CurrentDomain.FriendlyName, channel, instruction, message);
        }

        /// <summary>Send with the sender's name that the receiver logs.</summary>
        public static PellandraResult Send(string from, string channel, string instruction,
                                           string message)
        {
            string timeValue = TimeValue();
            if (timeValue == null)
            {
                return LastResult;
            }
            using (NativeTexts texts = new NativeTexts())
            {
                PellandraMessage record = new PellandraMessage();
                record.From = texts.Add(from);
                record.To = texts.Add(channel);
                record.Instruction = texts.Add(instruction);
                record.Message = texts.Add(message);
                // The whole time value in the first piece: only the pieces'
                // concatenation counts.
                record.TimeValue1 = texts.Add(timeValue);
                record.TimeValue2 = texts.Add("");
                record.TimeValue3 = texts.Add("");
                record.TimeValue4 = texts.Add("");
                byte[] hash = new byte[PellandraNative.HashValueBufferSize];
                if (PellandraNative.PellandraMessage_ComputeHashValue(ref record, hash,
                                                                      (uint)hash.Length) != 1)
                {
                    return LastResult;
                }
                record.HashValue = texts.Add(hash);
                PellandraNative.PellandraMessage_SendMessage(ref record);
                return LastResult;
            }
        }

        /// <summary>
        /// Makes the calling thread the receiver of the channel until an
        /// instruction ends the call, and returns why it ended
        /// (ReturnedOnSleep, FinalFunctionRan, or why setting up failed).
        ///
        /// With a finalFunction, the suicide instruction runs it on this
        /// thread, then the call returns; an exception it throws is kept
        /// while the library's call finishes and is thrown again here. With a
        /// null finalFunction (the exit mode) the suicide instruction ends
        /// the WHOLE PROCESS with exit(0), and this call never returns.
        /// </summary>
        public static PellandraResult Receive(string channel, Action finalFunction)
        {
            byte[] name = Utf8(channel);
            if (finalFunction == null)
            {
                PellandraNative.PellandraMessage_Receiver(name, null);
                return LastResult;
            }
            ExceptionDispatchInfo thrown = null;
            // An exception must not unwind through the library's frames.
            PellandraFinalFunction callback = delegate
            {
                try
                {
                    finalFunction();
                }
                catch (Exception exception)
                {
                    thrown = ExceptionDispatchInfo.Capture(exception);
                }
            };
            // The library may call the function until its call returns; the
            // handle keeps the delegate, and so the code the library calls,
            // from being collected meanwhile.
            GCHandle kept = GCHandle.Alloc(callback);
            PellandraResult result;
            try
            {
                PellandraNative.PellandraMessage_Receiver(name, callback);
                result = LastResult;
            }
            finally
            {
                kept.Free();
            }
            if (thrown != null)
            {
                thrown.Throw();
            }
            return result;
        }

        /// <summary>
        /// Waits at most about the given time until no receiver holds the
        /// channel. ReceiverGone when none does (at once when none did);
        /// ReceiverStillThere, ReceiverIsCaller or a refused name otherwise.
        /// </summary>
        public static PellandraResult WaitUntilReceiverGone(string channel, uint milliseconds)
        {
            PellandraNative.PellandraMessage_WaitUntilReceiverGone(Utf8(channel), milliseconds);
            return LastResult;
        }

        /// <summary>
        /// The current time value as hexadecimal text; null, with the reason
        /// as LastResult, when there is none.
        /// </summary>
        public static string TimeValue()
        {
            byte[] buffer = new byte[PellandraNative.TimeValueBufferSize];
            uint length =
                PellandraNative.PellandraMessage_GetTimeValue(buffer, (uint)buffer.Length);
            return length == 0 ? null : StrictUtf8.GetString(buffer, 0, (int)length);
        }

        /// <summary>
        /// A text as the library takes it: its UTF-8 bytes and a terminating
        /// zero; null for null.
        /// </summary>
        public static byte[] Utf8(string text)
        {
            if (text == null)
            {
                return null;
            }
            if (text.IndexOf('\0') >= 0)
            {
                throw new ArgumentException(
                    "a text for the library cannot hold U+0000: it would end there");
            }
            // Throws an ArgumentException on a lone surrogate.
            byte[] bytes = new byte[StrictUtf8.GetByteCount(text) + 1];
            StrictUtf8.GetBytes(text, 0, text.Length, bytes, 0);
            return bytes;
        }

        /// <summary>
        /// A NUL-terminated UTF-8 text that the library owns, such as the
        /// result texts and the version: read, never freed. Null for a null
        /// pointer.
        /// </summary>
        public static string ReadStaticText(IntPtr text)
        {
            if (text == IntPtr.Zero)
            {
                return null;
            }
            int length = 0;
            while (Marshal.ReadByte(text, length) != 0)
            {
                ++length;
            }
            byte[] bytes = new byte[length];
            Marshal.Copy(text, bytes, 0, length);
            return Encoding.UTF8.GetString(bytes);
        }

        /// <summary>
        /// Texts in unmanaged memory for a record, freed together once the
        /// library's call has returned.
        /// </summary>
        public sealed class NativeTexts : IDisposable
        {
            private readonly System.Collections.Generic.List<IntPtr> blocks =
                new System.Collections.Generic.List<IntPtr>();

            /// <summary>The text's UTF-8 bytes with a terminator; IntPtr.Zero for null.</summary>
            public IntPtr Add(string text)
            {
                return text == null ? IntPtr.Zero : Add(Utf8(text));
            }

            /// <summary>
            /// A copy of bytes up to and with their first zero (a buffer that
            /// the library filled, or the bytes of Utf8).
            /// </summary>
            public IntPtr Add(byte[] terminated)
            {
                int length = Array.IndexOf(terminated, (byte)0);
                if (length < 0)
                {
                    throw new ArgumentException("the bytes hold no terminating zero");
                }
                IntPtr block = Marshal.AllocHGlobal(length + 1);
                blocks.Add(block);
                Marshal.Copy(terminated, 0, block, length + 1);
                return block;
            }

            public void Dispose()
            {
                foreach (IntPtr block in blocks)
                {
                    Marshal.FreeHGlobal(block);
                }
                blocks.Clear();
            }
        }
    }
}
