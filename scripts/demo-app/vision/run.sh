#!/bin/sh
# The sample application: a little work every second, reading its settings.
cd "$(dirname "$0")"
while :; do
  i=0
  while [ $i -lt 2000 ]; do i=$((i + 1)); done
  sleep 1
done
