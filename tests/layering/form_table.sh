# Sourced by the check fixtures: a table of forms, each written into a new file of its own and
# each to be refused by one run of the check at exactly its line.
#
# forms: the array of "line|code" entries (the code is the body of a function; \n splits it).

# write_forms DIR HEAD: writes form N into DIR/form_N.cpp as "HEAD {", its code, "}".
write_forms() {
  local dir=$1 head=$2 i=0 entry
  for entry in "${forms[@]}"; do
    printf '%s {\n  %s;\n}\n' "$head" "$(printf '%b' "${entry#*|}")" >"$dir/form_$i.cpp"
    i=$((i + 1))
  done
}

# expect_forms_refused OUT REL_DIR: the check's output OUT refuses form N in REL_DIR/form_N.cpp
# at exactly its line and no other; exits 1 with the form and the output when one is not.
expect_forms_refused() {
  local out=$1 rel=$2 i=0 entry refused
  for entry in "${forms[@]}"; do
    refused=$(grep "^$rel/form_$i.cpp:" <<<"$out" || true)
    if [[ -z "$refused" ]]; then
      echo "FAIL: \"${entry#*|}\" in a new file passed the check"
      exit 1
    fi
    if [[ "$(cut -d: -f2 <<<"$refused" | sort -u)" != "${entry%%|*}" ]]; then
      echo "FAIL: the refusal of \"${entry#*|}\" does not name exactly line ${entry%%|*}:"$'\n'"$out"
      exit 1
    fi
    i=$((i + 1))
  done
}
