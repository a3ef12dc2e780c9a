# Runs zsh's completion for real, on a pseudo-terminal, and prints the candidates it offers:
#   zsh -f zsh_probe.zsh [--one-shell] FPATH_DIR SCRATCH LINE...
# One output line per LINE, the candidates separated by spaces. compadd is wrapped so every
# candidate that reaches it is recorded before zsh shows it. Each LINE gets a fresh shell,
# or with --one-shell all are completed one after the other in the same one, as a user's
# shell does (a completion function must work the second time too).
zmodload zsh/zpty || exit 1
one=0
[[ $1 == --one-shell ]] && { one=1; shift }
dir=$1 scratch=$2
shift 2
hits=$scratch/zsh-hits
start_shell() {
  zpty z zsh -f -i
  zpty -w z "PROMPT=''; RPROMPT=''; bindkey -e; fpath=(${(q)dir} \$fpath)"
  zpty -w z "autoload -Uz compinit && compinit -u -D"
  zpty -w z 'compadd() {
    if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
    local -a found; builtin compadd -A found "$@"
    (( $#found )) && print -r -- "$found" >>'"${(q)hits}"'
    builtin compadd "$@"
  }'
  zpty -w z "print READY"
  zpty -r z out '*READY*' || exit 1
}
(( one )) && start_shell
for line in "$@"; do
  rm -f $hits
  (( one )) || start_shell
  zpty -w -n z "$line"$'\t'
  # The candidates arrive in several compadd calls: wait until the record stops growing.
  integer tries=0 last=-1 size=0
  while (( tries++ < 50 )); do
    sleep 0.1
    size=0
    [[ -f $hits ]] && size=$(wc -c <$hits)
    (( size > 0 && size == last )) && break
    last=size
  done
  if (( one )); then
    zpty -w -n z $'\C-g\C-u' # leave the completion and empty the line for the next one
    sleep 0.2
    while zpty -r -t z junk; do :; done # what the shell showed: a full pty would stop it
  else
    zpty -d z
  fi
  if [[ -f $hits ]]; then print -r -- ${(f)"$(<$hits)"}; else print; fi
done
(( one )) && zpty -d z
