#!/bin/bash
# install.sh NAME ID ID: sets the application up as the service NAME and starts it. On a device
# this writes /etc/systemd/system/NAME.service first; the demo's systemctl runs run.sh instead.
set -e
systemctl enable "$1"
systemctl start "$1"
