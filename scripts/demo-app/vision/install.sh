#!/bin/bash
# install.sh NAME ID ID: sets the sample application up as the systemd service NAME, running
# run.sh from the directory it was deployed into, enables and starts it. A failed install takes
# back what it did and removes the application directory, so that nothing half-installed is
# left for edge-watch to report.
#
# APP_UNIT_DIR: where the unit file goes (default /etc/systemd/system; the demo has its own).
set -euo pipefail
name=${1:-}
id=${2:-}
dir=$(cd "$(dirname "$0")" && pwd)
unit=${APP_UNIT_DIR:-/etc/systemd/system}/$name.service
wrote_unit=

undo() {
  if [ -n "$wrote_unit" ]; then
    systemctl disable --now "$name" >/dev/null 2>&1 || true
    rm -f "$unit"
    systemctl daemon-reload >/dev/null 2>&1 || true
  fi
  # Only the directory this script was deployed into, never another one.
  if [ "$(basename "$dir")" = "${name}_$id" ]; then rm -rf "$dir"; fi
}
trap undo EXIT

# Plain names keep the unit file free of quoting and of systemd's % specifiers.
if [[ -z "$name" || -z "$id" || "$name$id" == *[!A-Za-z0-9._-]* ]]; then
  echo "install.sh: the name and id must be letters, digits, '.', '_' or '-': '$name' '$id'" >&2
  exit 2
fi

wrote_unit=yes
cat > "$unit" <<UNIT
[Unit]
Description=Sample application $name ($id)

[Service]
ExecStart=/bin/sh $dir/run.sh
Restart=on-failure

[Install]
WantedBy=multi-user.target
UNIT
systemctl daemon-reload
systemctl enable "$name"
systemctl start "$name"
trap - EXIT
