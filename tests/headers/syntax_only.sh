#!/bin/sh
# Compiler launcher of the headers-alone check (CMakeLists.txt here): runs the compile it is given as a syntax check,
# which costs the parse and no code, and leaves the empty object file the build expects, so that a header is
# checked again only when it or a header it includes changes (the compiler still writes the dependency file).
object=
previous=
for argument in "$@"; do
    [ "$previous" = -o ] && object=$argument
    previous=$argument
done
"$@" -fsyntax-only || exit
[ -z "$object" ] || : >"$object"
