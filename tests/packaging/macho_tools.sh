#!/usr/bin/env bash
# Stand-ins for Apple's otool, install_name_tool, vtool, lipo, codesign, plutil and uname, so that
# cmake/MacBundleFixup.cmake and scripts/check-bundle.sh run on Linux over fake Mach-O files.
#
# A fake Mach-O file is the 4 bytes of the 64-bit Mach-O magic, a newline, then one line per load
# command: "type EXECUTE|DYLIB", "id NAME", "dep NAME", "rpath PATH", "minos VERSION", "arch
# NAME" (arm64 when it has none). The tools print what Apple's print for those commands (the lines
# the scripts read) and install_name_tool edits them. Every codesign and plutil call is appended to
# $MACHO_LOG; "plutil -extract" prints $MACHO_DECLARED for LSMinimumSystemVersion, ["arm64"] for
# LSArchitecturePriority and Brisolt for CFBundleIconFile; "codesign -d" prints $MACHO_SIGNATURE
# (lines of codesign's own display; an ad hoc signature's when unset). Called through links named
# after the tools.
#
# Plain bash, its builtins only: mac_bundle_test.sh calls these some 320 times, and a bash start
# costs a third of a Python one (which through pyenv's shim cost 0.39 s a call).
set -u
LC_ALL=C  # bytes, as they are in the files
tool=${0##*/}
args=("$@")
last=$(($# - 1))

# The load commands of $1 into kinds[] and values[], its first line (the magic) into magic.
read_file() {
  kinds=()
  values=()
  local line
  [ -f "$1" ] || { echo "$tool: can't open file: $1" >&2; exit 1; }
  {
    IFS= read -r magic
    while IFS= read -r line || [ -n "$line" ]; do
      [ -n "$line" ] || continue
      kinds+=("${line%% *}")
      values+=("${line#* }")
    done
  } <"$1"
}
# The values of the load commands of kind $1, one a line.
print_values() {
  local i
  for i in "${!kinds[@]}"; do
    [ "${kinds[i]}" != "$1" ] || printf '%s\n' "${values[i]}"
  done
}

case $tool in
  uname)
    echo Darwin ;;
  otool)
    [ $# -gt 0 ] || exit 1
    path=${args[last]}
    read_file "$path"
    case $1 in
      -hv)
        type=
        for i in "${!kinds[@]}"; do
          [ "${kinds[i]}" = type ] && { type=${values[i]}; break; }
        done
        [ -n "$type" ] || { echo "otool: $path has no type" >&2; exit 1; }
        printf 'Mach header\n      magic  cputype cpusubtype  caps    filetype ncmds sizeofcmds\n'
        printf 'MH_MAGIC_64    ARM64        ALL  0x00 %8s 20 2000\n' "$type" ;;
      -D)
        printf '%s:\n' "$path"
        print_values id ;;
      -L)
        printf '%s:\n' "$path"
        for kind in id dep; do
          for i in "${!kinds[@]}"; do
            [ "${kinds[i]}" != "$kind" ] ||
              printf '\t%s (compatibility version 1.0.0, current version 1.0.0)\n' "${values[i]}"
          done
        done ;;
      -l)
        printf '%s:\n' "$path"
        number=0
        for entry in "id LC_ID_DYLIB name 24" "dep LC_LOAD_DYLIB name 24" "rpath LC_RPATH path 12"; do
          read -r kind cmd field offset <<<"$entry"
          for i in "${!kinds[@]}"; do
            [ "${kinds[i]}" = "$kind" ] || continue
            printf 'Load command %s\n          cmd %s\n      cmdsize 56\n         %s %s (offset %s)\n' \
              "$number" "$cmd" "$field" "${values[i]}" "$offset"
            number=$((number + 1))
          done
        done ;;
    esac ;;
  lipo)
    [ "${1-}" = -archs ] || { echo "lipo: only -archs here" >&2; exit 1; }
    read_file "${args[last]}"
    archs=$(print_values arch)
    echo ${archs:-arm64} ;;
  vtool)
    [ $# -gt 0 ] || exit 1
    path=${args[last]}
    read_file "$path"
    for i in "${!kinds[@]}"; do
      [ "${kinds[i]}" = minos ] || continue
      printf '%s:\nLoad command 9\n      cmd LC_BUILD_VERSION\n  cmdsize 32\n platform MACOS\n    minos %s\n      sdk 14.0\n   ntools 1\n     tool LD\n  version 1022.1\n' \
        "$path" "${values[i]}"
    done ;;
  install_name_tool)
    [ $# -gt 0 ] || exit 1
    path=${args[last]}
    read_file "$path"
    # (An option's operands may not run past the last argument, the file.)
    operands() { [ $((i + $1)) -le "$last" ] || { echo "install_name_tool: $option needs $1 operand(s)" >&2; exit 1; }; }
    i=0
    while [ "$i" -lt "$last" ]; do
      option=${args[i]}
      case $option in
        -id)
          operands 1
          for j in "${!kinds[@]}"; do
            [ "${kinds[j]}" != id ] || values[j]=${args[i + 1]}
          done
          i=$((i + 2)) ;;
        -change)
          operands 2
          for j in "${!kinds[@]}"; do
            [ "${kinds[j]}" != dep ] || [ "${values[j]}" != "${args[i + 1]}" ] || values[j]=${args[i + 2]}
          done
          i=$((i + 3)) ;;
        -delete_rpath)
          operands 1
          found=no
          for j in "${!kinds[@]}"; do
            if [ "${kinds[j]}" = rpath ] && [ "${values[j]}" = "${args[i + 1]}" ]; then
              unset 'kinds[j]' 'values[j]'
              found=yes
            fi
          done
          [ $found = yes ] || { echo "install_name_tool: no LC_RPATH load command with path: ${args[i + 1]}" >&2; exit 1; }
          i=$((i + 2)) ;;
        -add_rpath)
          operands 1
          for j in "${!kinds[@]}"; do
            if [ "${kinds[j]}" = rpath ] && [ "${values[j]}" = "${args[i + 1]}" ]; then
              echo "install_name_tool: would duplicate path: ${args[i + 1]}" >&2
              exit 1
            fi
          done
          kinds+=(rpath)
          values+=("${args[i + 1]}")
          i=$((i + 2)) ;;
        *)
          echo "install_name_tool: unknown option $option" >&2
          exit 1 ;;
      esac
    done
    {
      printf '%s\n' "$magic"
      for j in "${!kinds[@]}"; do
        printf '%s %s\n' "${kinds[j]}" "${values[j]}"
      done
    } >"$path" ;;
  *)
    if [ "$tool" = plutil ] && [ "${1-}" = -extract ]; then
      case ${2-} in
        LSArchitecturePriority) echo '["arm64"]' ;;
        CFBundleIconFile) echo Brisolt ;;
        *) printf '%s\n' "${MACHO_DECLARED-}" ;;
      esac
    elif [ "$tool" = codesign ] && [ "${1-}" = -d ]; then
      printf '%b\n' "${MACHO_SIGNATURE:-Signature=adhoc\nCodeDirectory v=20400 size=300 flags=0x20002(adhoc,linker-signed) hashes=4+0 location=embedded}" >&2
    else
      line=$tool
      for arg in "$@"; do
        line+=" $arg"
      done
      printf '%s\n' "$line" >>"${MACHO_LOG:?}"
    fi ;;
esac
