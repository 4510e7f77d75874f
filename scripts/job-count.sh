# Sourced by scripts/test.sh and scripts/demo.sh: job_count WHO NAME VALUE exits with status 2
# and a message unless VALUE is a whole number from 1 to 4096. The value is checked as text
# first, so that a long number never reaches the shell's arithmetic, which would wrap it.
job_count() {
  case "$3" in
    ""|*[!0-9]*|0*) ;;
    *) if [ "${#3}" -le 4 ] && [ "$3" -le 4096 ]; then return 0; fi ;;
  esac
  echo "$1: $2 must be a whole number from 1 to 4096 (got '$3')" >&2
  exit 2
}
