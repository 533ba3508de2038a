#!/bin/bash
# Draws a fleet run's reconnection curve (the driver's curve.dat) as a PNG with gnuplot.
#
#   bench/fleet/plot.sh CURVE_DAT DEVICES BROKER_NAME PNG
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: bench/fleet/plot.sh CURVE_DAT DEVICES BROKER_NAME PNG" >&2; exit 2; }
curve=$1 devices=$2 name=$3 png=$4
gnuplot <<PLOT
set terminal pngcairo size 900,480 font ",10"
set output "$png"
set title "$devices devices on $name\n$(sed -n 's/^# disruption: //p' "$curve")" noenhanced
set object 1 rect from 0, graph 0 to $(sed -n 's/^# back after: //p' "$curve"), graph 1 fc rgb "#eeeeee" fs solid behind
set xlabel "seconds since the disruption began"
set ylabel "reconnections per second"
set y2label "devices answering commands again"
set y2range [0:$devices]
set ytics nomirror
set y2tics
set key right center
set label 1 "broker away" at graph 0.01, graph 0.95
plot "$curve" using 1:2 with boxes fill solid 0.5 title "agents reconnected (their logs)", \
     "" using 1:3 with linespoints title "connections accepted (broker log)", \
     "" using 1:4 axes x1y2 with steps lw 2 title "devices answering again"
PLOT
