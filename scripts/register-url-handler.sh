#!/usr/bin/env bash
# Makes a built console the handler of "kestrune:" links for the current user: writes its
# desktop entry (with the program's absolute path) into $XDG_DATA_HOME/applications and makes
# it the default application of x-scheme-handler/kestrune with xdg-mime.
#   scripts/register-url-handler.sh [PROGRAM]    PROGRAM defaults to build/gui/kestrune-operator
# An installed console (cmake --install) needs none of this: its entry is in the system's
# applications folder.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$root/build/gui/kestrune-operator}
if [ ! -f "$program" ] || [ ! -x "$program" ]; then
  echo "register-url-handler: not an executable program: $program" >&2
  exit 1
fi
program=$(realpath -- "$program")
case $program in
  *$'\n'*) echo "register-url-handler: a program path with a line break cannot go in an entry" >&2; exit 1 ;;
esac

apps=${XDG_DATA_HOME:-$HOME/.local/share}/applications
mkdir -p -- "$apps"
entry=$apps/kestrune-operator.desktop

# Desktop entry escapes: inside a quoted Exec argument '"', '`', '$' and '\' take a backslash,
# every '\' of a string value is then doubled and a '%' of Exec is written '%%'. A plain path
# stays unquoted: the generic xdg-open takes the first word of Exec as it stands.
string_value() { printf '%s' "$1" | sed -e 's/\\/\\\\/g'; }
if [[ $program =~ ^[A-Za-z0-9/._+-]+$ ]]; then
  exec_line="Exec=$program %u"
else
  quoted=$(printf '%s' "$program" | sed -e 's/[\\"`$]/\\&/g')
  exec_line="Exec=\"$(string_value "$quoted" | sed -e 's/%/%%/g')\" %u"
  echo "register-url-handler: the path needs quoting, which desktops read but the generic xdg-open does not" >&2
fi
tryexec_line="TryExec=$(string_value "$program")"
icon_line="Icon=kestrune-operator"
if [ -f "$root/res/ks-operator.png" ]; then
  icon_line="Icon=$(string_value "$root/res/ks-operator.png")"
fi

EXEC_LINE=$exec_line TRYEXEC_LINE=$tryexec_line ICON_LINE=$icon_line awk '
  /^Exec=/ { print ENVIRON["EXEC_LINE"]; next }
  /^TryExec=/ { print ENVIRON["TRYEXEC_LINE"]; next }
  /^Icon=/ { print ENVIRON["ICON_LINE"]; next }
  { print }
' "$root/gui/kestrune-operator.desktop" > "$entry.new"
mv -f -- "$entry.new" "$entry"

if command -v desktop-file-validate > /dev/null; then
  desktop-file-validate "$entry"
fi
if command -v update-desktop-database > /dev/null; then
  update-desktop-database -q "$apps" || true
fi
xdg-mime default kestrune-operator.desktop x-scheme-handler/kestrune
echo "kestrune: links now open $program (entry $entry)"
