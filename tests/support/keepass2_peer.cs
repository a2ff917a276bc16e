// A small driver of KeePassLib (inside KeePass.exe) for the interoperability
// tests. Headless: no window, no display.
//
//   peer.exe dump   <db> <password|-> [keyfile]      prints the database
//   peer.exe create <db> <password> <3|4>            writes a fixture
//   peer.exe resave <db> <password|->  [keyfile]     opens and saves in place
//   peer.exe sync   <db> <other> <password|->        KeePass 2's "Synchronize":
//                                                    merges <other> into <db>, saves <db>
//   peer.exe dumpx  <db> <password|->                every text the database holds, each
//                                                    character outside printable ASCII as \uXXXX
//
// The print-out is a stable text form: groups by path; entries by group path
// and UUID with their times, fields in ordinal key order with a protection
// flag, attachments as length and SHA-256, and history items the same way.
// Exit code 0 on success; 2 for a wrong key, 3 for any other failure (the
// exception's type and message go to stderr).

using System;
using System.Collections.Generic;
using System.Linq;
using System.Security.Cryptography;
using System.Text;

using KeePassLib;
using KeePassLib.Collections;
using KeePassLib.Cryptography.KeyDerivation;
using KeePassLib.Keys;
using KeePassLib.Security;
using KeePassLib.Serialization;

static class Peer
{
    static CompositeKey Key(string password, string keyFile)
    {
        var key = new CompositeKey();
        if (password != "-") key.AddUserKey(new KcpPassword(password));
        if (keyFile != null) key.AddUserKey(new KcpKeyFile(keyFile));
        return key;
    }

    static string Escape(string s)
    {
        return s.Replace("\\", "\\\\").Replace("\n", "\\n").Replace("\r", "\\r");
    }

    // Every UTF-16 unit outside printable ASCII (and the backslash) as \uXXXX.
    static string Exact(string s)
    {
        var o = new StringBuilder();
        foreach (char c in s)
        {
            if (c >= 0x20 && c < 0x7F && c != '\\') o.Append(c);
            else o.Append("\\u").Append(((int)c).ToString("X4"));
        }
        return o.ToString();
    }

    static void PrintExactEntry(StringBuilder o, PwEntry e, string indent)
    {
        var keys = e.Strings.GetKeys();
        keys.Sort(StringComparer.Ordinal);
        foreach (var k in keys)
        {
            var v = e.Strings.Get(k);
            o.Append(indent).Append("field ").Append(Exact(k)).Append(v.IsProtected ? " [protected]" : " [plain]")
             .Append(" = ").Append(Exact(v.ReadString())).Append('\n');
        }
        var names = e.Binaries.Select(kv => kv.Key).ToList();
        names.Sort(StringComparer.Ordinal);
        foreach (var n in names)
            o.Append(indent).Append("attachment ").Append(Exact(n)).Append(" ").Append(e.Binaries.Get(n).ReadData().Length).Append('\n');
        var tags = new List<string>(e.Tags);
        tags.Sort(StringComparer.Ordinal);
        foreach (var t in tags) o.Append(indent).Append("tag ").Append(Exact(t)).Append('\n');
        foreach (var kv in e.CustomData)
            o.Append(indent).Append("custom ").Append(Exact(kv.Key)).Append(" = ").Append(Exact(kv.Value)).Append('\n');
        o.Append(indent).Append("override-url ").Append(Exact(e.OverrideUrl)).Append('\n');
    }

    static string DumpExact(PwDatabase db)
    {
        var o = new StringBuilder();
        o.Append("name ").Append(Exact(db.Name)).Append('\n');
        o.Append("description ").Append(Exact(db.Description)).Append('\n');
        o.Append("default-user ").Append(Exact(db.DefaultUserName)).Append('\n');
        foreach (var kv in db.CustomData)
            o.Append("custom ").Append(Exact(kv.Key)).Append(" = ").Append(Exact(kv.Value)).Append('\n');
        var groups = db.RootGroup.GetGroups(true).ToList();
        groups.Insert(0, db.RootGroup);
        foreach (var g in groups)
        {
            o.Append("group ").Append(g.Uuid.ToHexString()).Append(" name ").Append(Exact(g.Name)).Append('\n');
            o.Append("  notes ").Append(Exact(g.Notes)).Append('\n');
            foreach (var kv in g.CustomData)
                o.Append("  custom ").Append(Exact(kv.Key)).Append(" = ").Append(Exact(kv.Value)).Append('\n');
            var entries = g.Entries.ToList();
            entries.Sort((a, b) => string.CompareOrdinal(a.Uuid.ToHexString(), b.Uuid.ToHexString()));
            foreach (var e in entries)
            {
                o.Append("  entry ").Append(e.Uuid.ToHexString()).Append('\n');
                PrintExactEntry(o, e, "    ");
                int i = 0;
                foreach (var h in e.History)
                {
                    o.Append("    history ").Append(i++).Append('\n');
                    PrintExactEntry(o, h, "      ");
                }
            }
        }
        return o.ToString();
    }

    static string Time(DateTime t)
    {
        return t.ToUniversalTime().ToString("yyyy-MM-ddTHH:mm:ssZ");
    }

    static string Sha256(byte[] data)
    {
        using (var sha = SHA256.Create())
            return BitConverter.ToString(sha.ComputeHash(data)).Replace("-", "").ToLowerInvariant();
    }

    static void PrintEntry(StringBuilder o, PwEntry e, string indent)
    {
        o.Append(indent).Append("times created=").Append(Time(e.CreationTime))
         .Append(" modified=").Append(Time(e.LastModificationTime)).Append('\n');
        var keys = e.Strings.GetKeys();
        keys.Sort(StringComparer.Ordinal);
        foreach (var k in keys)
        {
            var v = e.Strings.Get(k);
            o.Append(indent).Append("field ").Append(Escape(k)).Append(v.IsProtected ? " [protected]" : " [plain]")
             .Append(" = ").Append(Escape(v.ReadString())).Append('\n');
        }
        var names = e.Binaries.Select(kv => kv.Key).ToList();
        names.Sort(StringComparer.Ordinal);
        foreach (var n in names)
        {
            var data = e.Binaries.Get(n).ReadData();
            o.Append(indent).Append("attachment ").Append(Escape(n)).Append(" ").Append(data.Length)
             .Append(" ").Append(Sha256(data)).Append('\n');
        }
    }

    static string Dump(PwDatabase db)
    {
        var o = new StringBuilder();
        o.Append("database ").Append(Escape(db.Name)).Append('\n');
        foreach (var kv in db.CustomData)
            o.Append("custom ").Append(Escape(kv.Key)).Append(" = ").Append(Escape(kv.Value)).Append('\n');
        var groups = db.RootGroup.GetGroups(true).ToList();
        groups.Insert(0, db.RootGroup);
        foreach (var g in groups)
        {
            string path = g.GetFullPath("/", true);
            o.Append("group ").Append(Escape(path)).Append('\n');
            var entries = g.Entries.ToList();
            entries.Sort((a, b) => string.CompareOrdinal(a.Uuid.ToHexString(), b.Uuid.ToHexString()));
            foreach (var e in entries)
            {
                o.Append("entry ").Append(Escape(path)).Append(" ").Append(e.Uuid.ToHexString()).Append('\n');
                PrintEntry(o, e, "  ");
                int i = 0;
                foreach (var h in e.History)
                {
                    o.Append("  history ").Append(i++).Append('\n');
                    PrintEntry(o, h, "    ");
                }
            }
        }
        return o.ToString();
    }

    static PwEntry AddEntry(PwDatabase db, PwGroup group, string title)
    {
        var e = new PwEntry(true, true);
        e.Strings.Set(PwDefs.TitleField, new ProtectedString(false, title));
        group.AddEntry(e, true);
        return e;
    }

    static void Create(string path, string password, int version)
    {
        var db = new PwDatabase();
        db.New(IOConnectionInfo.FromPath(path), Key(password, null));
        db.Name = "Made by KeePass 2";
        if (version == 4)
        {
            var kdf = new Argon2Kdf();
            var p = kdf.GetDefaultParameters();
            p.SetUInt64(Argon2Kdf.ParamIterations, 2);
            p.SetUInt64(Argon2Kdf.ParamMemory, 1024 * 1024);
            p.SetUInt32(Argon2Kdf.ParamParallelism, 1);
            db.KdfParameters = p;
        }
        else
        {
            var p = new AesKdf().GetDefaultParameters();
            p.SetUInt64(AesKdf.ParamRounds, 2000);
            db.KdfParameters = p;
        }
        var bank = new PwGroup(true, true, "Bank", PwIcon.Folder);
        db.RootGroup.AddGroup(bank, true);
        var e = AddEntry(db, bank, "Acme");
        e.Strings.Set(PwDefs.UserNameField, new ProtectedString(false, "bob"));
        e.Strings.Set(PwDefs.PasswordField, new ProtectedString(true, "first"));
        e.Strings.Set("Foo", new ProtectedString(false, "upper one"));
        e.Strings.Set("foo", new ProtectedString(true, "lower one"));
        e.Binaries.Set("note.txt", new ProtectedBinary(false, Encoding.UTF8.GetBytes("attached\n")));
        e.CreateBackup(db);
        e.Strings.Set(PwDefs.PasswordField, new ProtectedString(true, "second"));
        e.Strings.Set("Foo", new ProtectedString(false, "upper two"));
        e.Strings.Set("foo", new ProtectedString(true, "lower two"));
        var empty = AddEntry(db, bank, "Empty");
        empty.Strings.Set(PwDefs.PasswordField, new ProtectedString(true, ""));
        db.Save(null);
        db.Close();
    }

    static int Main(string[] args)
    {
        try
        {
            if (args.Length >= 3 && args[0] == "dump")
            {
                var db = new PwDatabase();
                db.Open(IOConnectionInfo.FromPath(args[1]), Key(args[2], args.Length > 3 ? args[3] : null), null);
                Console.Out.Write(Dump(db));
                db.Close();
                return 0;
            }
            if (args.Length >= 3 && args[0] == "resave")
            {
                var db = new PwDatabase();
                db.Open(IOConnectionInfo.FromPath(args[1]), Key(args[2], args.Length > 3 ? args[3] : null), null);
                db.Save(null);
                db.Close();
                return 0;
            }
            if (args.Length == 4 && args[0] == "sync")
            {
                var db = new PwDatabase();
                db.Open(IOConnectionInfo.FromPath(args[1]), Key(args[3], null), null);
                var other = new PwDatabase();
                other.Open(IOConnectionInfo.FromPath(args[2]), Key(args[3], null), null);
                db.MergeIn(other, PwMergeMethod.Synchronize);
                db.Save(null);
                other.Close();
                db.Close();
                return 0;
            }
            if (args.Length == 3 && args[0] == "dumpx")
            {
                var db = new PwDatabase();
                db.Open(IOConnectionInfo.FromPath(args[1]), Key(args[2], null), null);
                Console.Out.Write(DumpExact(db));
                db.Close();
                return 0;
            }
            if (args.Length == 4 && args[0] == "create")
            {
                Create(args[1], args[2], int.Parse(args[3]));
                return 0;
            }
            Console.Error.WriteLine("usage: dump|resave <db> <password|-> [keyfile] | dumpx <db> <password|-> | create <db> <password> <3|4> | sync <db> <other> <password|->");
            return 1;
        }
        catch (InvalidCompositeKeyException e)
        {
            Console.Error.WriteLine(e.GetType().Name + ": " + e.Message);
            return 2;
        }
        catch (Exception e)
        {
            Console.Error.WriteLine(e.GetType().Name + ": " + e.Message);
            return 3;
        }
    }
}
