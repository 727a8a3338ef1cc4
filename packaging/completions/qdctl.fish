# fish completion for qdctl, the command line of the qd-driver service.
set -l commands devices watch send read light sysinfo upgrade
complete -c qdctl -f
complete -c qdctl -l address -x -d 'where the service listens: HOST:PORT, a port, unix:PATH'
complete -c qdctl -s h -l help -d 'help'
complete -c qdctl -l version -d 'print the version'
complete -c qdctl -n "not __fish_seen_subcommand_from $commands" -a devices -d 'list the devices'
complete -c qdctl -n "not __fish_seen_subcommand_from $commands" -a watch -d 'follow the devices and vendor events'
complete -c qdctl -n "not __fish_seen_subcommand_from $commands" -a send -d 'send a message to a device'
complete -c qdctl -n "not __fish_seen_subcommand_from $commands" -a read -d 'read a device'\''s reply'
complete -c qdctl -n "not __fish_seen_subcommand_from $commands" -a light -d 'set the lighting mode'
complete -c qdctl -n "not __fish_seen_subcommand_from $commands" -a sysinfo -d 'the host figures'
complete -c qdctl -n "not __fish_seen_subcommand_from $commands" -a upgrade -d 'write firmware into a Bluetooth LE keyboard'
complete -c qdctl -n "__fish_seen_subcommand_from devices watch read sysinfo upgrade" -l json -d 'one JSON object per line'
complete -c qdctl -n "__fish_seen_subcommand_from send" -l checksum -x -a 'sum7 sum8 none' -d 'checksum'
complete -c qdctl -n "__fish_seen_subcommand_from send light" -l target -x -a 'keyboard mouse' -d 'side of a receiver'
complete -c qdctl -n "__fish_seen_subcommand_from send read" -l raw -d 'plain feature report'
complete -c qdctl -n "__fish_seen_subcommand_from light" -l screen -x -d 'screen number, from 0'
complete -c qdctl -n "__fish_seen_subcommand_from light" -a 'screen music off'
complete -c qdctl -n "__fish_seen_subcommand_from sysinfo" -s f -l follow -d 'every sample'
complete -c qdctl -n "__fish_seen_subcommand_from upgrade" -F
