# Send->receive latency percentiles against the number of receivers (100 msg/s offered).
# gnuplot -e "datafile='bench/results/DATE-latency.dat'; outfile='bench/results/DATE-latency.png'" bench/latency.gp
if (!exists("datafile")) datafile = 'latency.dat'
if (!exists("outfile")) outfile = 'latency.png'
set terminal pngcairo size 800,500 noenhanced
set output outfile
set title 'fan-out latency, 100 messages/s offered'
set xlabel 'receivers'
set ylabel 'send -> receive latency (ms)'
set logscale x
set logscale y
set xtics (1, 10, 100, 1000)
set grid
set key top left
plot datafile using 1:2 with linespoints title 'p50', \
     datafile using 1:3 with linespoints title 'p99', \
     datafile using 1:4 with linespoints title 'p99.9', \
     datafile using 1:5 with linespoints title 'max'
