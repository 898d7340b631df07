// SHA-256 of bytes written in pieces, for the model record of a fre deck:
// the native library's compression when one is loaded (with the processor's
// SHA instructions where it has them), the runtime's own otherwise. Both
// give the same digest; the native one is several times faster.

using System;
using System.Security.Cryptography;
using System.Text;

namespace Norvex.Conduvia.Core
{
    internal sealed class Sha256Stream : IDisposable
    {
        const int Capacity = 1 << 16;     // a multiple of the 64-byte block
        static readonly uint[] InitialState =
        {
            0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
        };
        static readonly UTF8Encoding Utf8 = new UTF8Encoding(false);

        readonly NativeLibrary library;
        readonly SHA256 managed;
        readonly uint[] state;
        readonly byte[] buffer = new byte[Capacity];
        int used;
        long hashed;        // bytes already compressed

        // `library` null: the runtime's SHA-256.
        public Sha256Stream(NativeLibrary library)
        {
            this.library = library;
            if (library != null)
                state = (uint[])InitialState.Clone();
            else
                managed = SHA256.Create();
        }

        public void Dispose()
        {
            if (managed != null)
                managed.Dispose();
        }

        public void Write(byte value)
        {
            if (used == Capacity)
                Drain();
            buffer[used++] = value;
        }

        public void Write(byte[] data, int offset, int count)
        {
            while (count > 0)
            {
                if (used == 0 && count >= Capacity)
                {
                    // Straight from the caller's bytes, without a copy.
                    int whole = count - count % 64;
                    if (library != null)
                        library.Sha256Blocks(state, data, offset, whole / 64);
                    else
                        managed.TransformBlock(data, offset, whole, null, 0);
                    hashed += whole;
                    offset += whole;
                    count -= whole;
                    continue;
                }
                int part = Math.Min(Capacity - used, count);
                Buffer.BlockCopy(data, offset, buffer, used, part);
                used += part;
                offset += part;
                count -= part;
                if (used == Capacity)
                    Drain();
            }
        }

        // Text known to be ASCII (names and punctuation).
        public void WriteAscii(string text)
        {
            if (Capacity - used < text.Length)
            {
                Drain();
                if (Capacity - used < text.Length)
                {
                    byte[] bytes = Encoding.ASCII.GetBytes(text);
                    Write(bytes, 0, bytes.Length);
                    return;
                }
            }
            for (int i = 0; i < text.Length; i++)
                buffer[used++] = (byte)text[i];
        }

        // `text` in UTF-8.
        public void WriteText(StringBuilder text)
        {
            int count = text.Length;
            if (Capacity - used < count)
                Drain();
            if (Capacity - used >= count)
            {
                int start = used;
                for (int i = 0; i < count; i++)
                {
                    char c = text[i];
                    if (c >= 0x80)
                    {
                        used = start;
                        goto encoded;
                    }
                    buffer[used++] = (byte)c;
                }
                return;
            }
        encoded:
            byte[] bytes = Utf8.GetBytes(text.ToString());
            Write(bytes, 0, bytes.Length);
        }

        // The digest of everything written; the stream is spent.
        public byte[] Finish()
        {
            if (library == null)
            {
                managed.TransformFinalBlock(buffer, 0, used);
                return managed.Hash;
            }
            long bits = (hashed + used) * 8;
            if (Capacity - used < 72)
                Drain();
            buffer[used++] = 0x80;
            while (used % 64 != 56)
                buffer[used++] = 0;
            for (int shift = 56; shift >= 0; shift -= 8)
                buffer[used++] = (byte)(bits >> shift);
            Drain();
            var digest = new byte[32];
            for (int i = 0; i < 8; i++)
            {
                digest[4 * i] = (byte)(state[i] >> 24);
                digest[4 * i + 1] = (byte)(state[i] >> 16);
                digest[4 * i + 2] = (byte)(state[i] >> 8);
                digest[4 * i + 3] = (byte)state[i];
            }
            return digest;
        }

        // Compresses the whole blocks of the buffer, keeping the rest.
        void Drain()
        {
            if (library == null)
            {
                managed.TransformBlock(buffer, 0, used, null, 0);
                hashed += used;
                used = 0;
                return;
            }
            int whole = used - used % 64;
            library.Sha256Blocks(state, buffer, 0, whole / 64);
            hashed += whole;
            used -= whole;
            Buffer.BlockCopy(buffer, whole, buffer, 0, used);
        }
    }
}
