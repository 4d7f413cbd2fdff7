# bash completion for veltrane-align                               -*- shell-script -*-

_veltrane_align() {
  local cur prev words cword
  _init_completion || return

  local commands="analyze render align batch"
  if [[ $cword -eq 1 ]]; then
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    return
  fi

  case $prev in
    --reference | --target | --result)
      _filedir
      return
      ;;
    --manifest)
      _filedir '@(csv|json)'
      return
      ;;
    --report)
      _filedir svg
      return
      ;;
    -o)
      if [[ ${words[1]} == analyze ]]; then _filedir json; else _filedir -d; fi
      return
      ;;
    --takes-dir | --report-dir)
      _filedir -d
      return
      ;;
    --mode)
      COMPREPLY=($(compgen -W "static dynamic" -- "$cur"))
      return
      ;;
    --edge)
      COMPREPLY=($(compgen -W "handles zero" -- "$cur"))
      return
      ;;
    --max-delay-ms | --region | --jobs | -j | --shard | --reference-pattern | --reference-track)
      return
      ;;
  esac

  if [[ $cur == -* ]]; then
    local analysis="--mode --phase --max-delay-ms --region"
    local common="--jobs --quiet --report -o --help"
    local opts
    case ${words[1]} in
      analyze) opts="--reference --target $analysis $common" ;;
      render) opts="--reference --target --result --force --edge --skip-unaligned --overwrite --split $common" ;;
      align) opts="--reference --target $analysis --force --edge --skip-unaligned --overwrite --split $common" ;;
      batch) opts="--manifest --takes-dir --reference-pattern --reference-track --shard $analysis --force --edge
                   --skip-unaligned --overwrite --split --report-dir $common" ;;
      *) opts="--help --version" ;;
    esac
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    return
  fi
  _filedir
}
complete -F _veltrane_align veltrane-align
