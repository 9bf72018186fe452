#!/usr/bin/env python3
"""Stand-ins for Apple's otool, install_name_tool, vtool, codesign, plutil and uname, so that
cmake/MacBundleFixup.cmake and scripts/check-bundle.sh run on Linux over fake Mach-O files.

A fake Mach-O file is the 4 bytes of the 64-bit Mach-O magic, a newline, then one line per load
command: "type EXECUTE|DYLIB", "id NAME", "dep NAME", "rpath PATH", "minos VERSION". The tools
print what Apple's print for those commands (the lines the scripts read) and install_name_tool
edits them. Every codesign and plutil call is appended to $MACHO_LOG; "plutil -extract" prints
$MACHO_DECLARED (the bundle's LSMinimumSystemVersion). Called through links named after the
tools.
"""
import os
import sys

tool = os.path.basename(sys.argv[0])
args = sys.argv[1:]


def read(path):
    body = open(path, "rb").read().split(b"\n", 1)[1].decode()
    return [tuple(line.split(" ", 1)) for line in body.splitlines() if line]


def write(path, commands):
    magic = open(path, "rb").read().split(b"\n", 1)[0]
    text = "".join(f"{kind} {value}\n" for kind, value in commands)
    open(path, "wb").write(magic + b"\n" + text.encode())


def values(commands, kind):
    return [value for k, value in commands if k == kind]


def log(line):
    with open(os.environ["MACHO_LOG"], "a") as out:
        out.write(line + "\n")


if tool == "uname":
    print("Darwin")
elif tool == "otool":
    path, commands = args[-1], read(args[-1])
    if args[0] == "-hv":
        print("Mach header\n      magic  cputype cpusubtype  caps    filetype ncmds sizeofcmds")
        print(f"MH_MAGIC_64    ARM64        ALL  0x00 {values(commands, 'type')[0]:>8} 20 2000")
    elif args[0] == "-D":
        print(path + ":")
        for name in values(commands, "id"):
            print(name)
    elif args[0] == "-L":
        print(path + ":")
        for name in values(commands, "id") + values(commands, "dep"):
            print(f"\t{name} (compatibility version 1.0.0, current version 1.0.0)")
    elif args[0] == "-l":
        print(path + ":")
        number = 0
        for kind, cmd, field in (("id", "LC_ID_DYLIB", "name"), ("dep", "LC_LOAD_DYLIB", "name"),
                                 ("rpath", "LC_RPATH", "path")):
            for value in values(commands, kind):
                offset = 12 if kind == "rpath" else 24
                print(f"Load command {number}\n          cmd {cmd}\n      cmdsize 56\n"
                      f"         {field} {value} (offset {offset})")
                number += 1
elif tool == "vtool":
    for version in values(read(args[-1]), "minos"):
        print(f"{args[-1]}:\nLoad command 9\n      cmd LC_BUILD_VERSION\n  cmdsize 32\n"
              f" platform MACOS\n    minos {version}\n      sdk 14.0\n   ntools 1\n"
              f"     tool LD\n  version 1022.1")
elif tool == "install_name_tool":
    path, commands = args[-1], read(args[-1])
    i = 0
    while i < len(args) - 1:
        option = args[i]
        if option == "-id":
            commands = [(k, args[i + 1] if k == "id" else v) for k, v in commands]
            i += 2
        elif option == "-change":
            commands = [(k, args[i + 2] if (k, v) == ("dep", args[i + 1]) else v)
                        for k, v in commands]
            i += 3
        elif option == "-delete_rpath":
            if ("rpath", args[i + 1]) not in commands:
                sys.exit(f"install_name_tool: no LC_RPATH load command with path: {args[i + 1]}")
            commands = [c for c in commands if c != ("rpath", args[i + 1])]
            i += 2
        elif option == "-add_rpath":
            if ("rpath", args[i + 1]) in commands:
                sys.exit(f"install_name_tool: would duplicate path: {args[i + 1]}")
            commands.append(("rpath", args[i + 1]))
            i += 2
        else:
            sys.exit(f"install_name_tool: unknown option {option}")
    write(path, commands)
elif tool == "plutil" and args[0] == "-extract":
    print(os.environ.get("MACHO_DECLARED", ""))
else:
    log(" ".join([tool] + args))
