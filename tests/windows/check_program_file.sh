#!/bin/sh
# The built program file as Windows will load it: a windowed (GUI subsystem) x86-64 program
# that needs only DLLs every Windows has, none of mingw's run-time DLLs.
#   check_program_file.sh OBJDUMP PROGRAM.exe
set -eu
objdump="$1"
exe="$2"
headers=$("$objdump" -p "$exe")
status=0
echo "$headers" | grep -q '^Subsystem[[:space:]]*00000002' || {
    echo "not a windowed (GUI subsystem) program"
    status=1
}
echo "$headers" | grep -q 'file format pei-x86-64' || {
    echo "not an x86-64 program"
    status=1
}
for dll in $(echo "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
    case "$(echo "$dll" | tr 'A-Z' 'a-z')" in
    kernel32.dll | advapi32.dll | msvcrt.dll | ws2_32.dll | mswsock.dll | user32.dll) ;;
    # Schannel's certificate and crypto functions, for libcurl.
    crypt32.dll | bcrypt.dll | secur32.dll) ;;
    *)
        echo "imports $dll, which Windows does not have by itself"
        status=1
        ;;
    esac
done
exit $status
