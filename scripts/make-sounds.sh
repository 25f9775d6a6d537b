#!/usr/bin/env bash
# Makes the soundboard's 36 sounds from synthesised tones and noise (SoX), encodes them as MP3
# (LAME) into web/public/sounds/ and writes the credits file next to them. Nothing is fetched.
# Run again after changing a recipe; -R keeps SoX's noise the same on every run.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
out="$here/web/public/sounds"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"

RATE=44100
# One piece of sound: seg FILE SECONDS SYNTH-ARGS... [-- EFFECTS...]
seg() {
  local file=$1 len=$2
  shift 2
  local synth=() fx=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do synth+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  fx=("$@")
  sox -R -n -r $RATE -c 1 -b 16 "$tmp/$file.wav" synth "$len" "${synth[@]}" gain -9 "${fx[@]}"
}
# Pieces one after the other: cat OUT IN...
cat_() { local o=$1; shift; sox -R "${@/#/$tmp/}" "$tmp/$o.wav"; }
# Pieces on top of each other: mix OUT IN...
mix() { local o=$1; shift; local a=(); for f in "$@"; do a+=("$tmp/$f.wav"); done; sox -R -G -m "${a[@]}" "$tmp/$o.wav" norm -3; }
silence() { sox -R -n -r $RATE -c 1 -b 16 "$tmp/$1.wav" trim 0 "$2"; }
fin() { sox -R -G "$tmp/$1.wav" "$tmp/final-$1.wav" norm -3 fade q 0.005 -0 0.03; }

# --- recipes: each leaves $tmp/<name>.wav ---
airhorn() {
  seg a 1.1 sawtooth 466 sawtooth mix 587 sawtooth mix 698 -- tremolo 28 20 gain -8 fade t 0.02 1.1 0.15
  cp "$tmp/a.wav" "$tmp/airhorn.wav"
}
applause() {
  seg n 2.2 pinknoise -- tremolo 9 80 lowpass 6000 highpass 400 fade t 0.2 2.2 0.8 gain -6
  seg m 2.2 whitenoise -- tremolo 13 90 bandpass 2500 1.5q fade t 0.3 2.2 0.9 gain -10
  mix applause n m
}
bell() { seg b 2.0 sine 880 sine mix 1760 sine mix 2640 -- fade l 0 2.0 1.95 gain -6; cp "$tmp/b.wav" "$tmp/bell.wav"; }
boing() { seg b 0.7 sine 180-520 -- tremolo 18 60 fade t 0 0.7 0.5; cp "$tmp/b.wav" "$tmp/boing.wav"; }
bonk() {
  seg h 0.25 sine 320-120 -- fade l 0 0.25 0.22
  seg k 0.25 brownnoise -- lowpass 900 fade l 0 0.25 0.2 gain -6
  mix bonk h k
}
boo() { seg b 1.4 sawtooth 196-165 sawtooth mix 247-208 -- lowpass 900 tremolo 5 30 fade t 0.15 1.4 0.4; cp "$tmp/b.wav" "$tmp/boo.wav"; }
bruh() { seg b 0.6 sawtooth 110-90 -- lowpass 600 overdrive 6 fade t 0.03 0.6 0.2; cp "$tmp/b.wav" "$tmp/bruh.wav"; }
coin() {
  seg c1 0.08 square 988 -- gain -10
  seg c2 0.35 square 1319 -- gain -10 fade l 0 0.35 0.3
  cat_ coin c1.wav c2.wav
}
crickets() {
  seg c 0.06 sine 4300 -- tremolo 60 90 gain -8
  silence s 0.09
  silence p 0.5
  cat_ chirp c.wav s.wav c.wav s.wav c.wav
  cat_ crickets chirp.wav p.wav chirp.wav p.wav chirp.wav
}
death() {
  seg d1 0.25 square 494 -- gain -10
  seg d2 0.25 square 466 -- gain -10
  seg d3 0.25 square 440 -- gain -10
  seg d4 0.8 square 415-220 -- gain -10 fade l 0 0.8 0.7
  cat_ death d1.wav d2.wav d3.wav d4.wav
}
dramatic() {
  seg d1 0.3 sawtooth 196 sawtooth mix 233 -- lowpass 2000 gain -6
  seg d2 0.3 sawtooth 185 sawtooth mix 220 -- lowpass 2000 gain -6
  seg d3 1.3 sawtooth 147 sawtooth mix 175 sawtooth mix 220 -- lowpass 2000 gain -6 fade l 0 1.3 1.2
  cat_ dramatic d1.wav d2.wav d3.wav
}
drumroll() {
  seg r 1.6 brownnoise -- tremolo 24 95 lowpass 1200 fade t 0.4 1.6 0.05
  seg hit 0.7 pinknoise -- highpass 2500 fade l 0 0.7 0.65 gain -4
  cat_ drumroll r.wav hit.wav
}
error() {
  seg e1 0.18 square 220 -- gain -10
  silence s 0.06
  seg e2 0.3 square 165 -- gain -10
  cat_ error e1.wav s.wav e2.wav
}
explosion() { seg x 2.0 brownnoise -- lowpass 500 overdrive 15 fade p 0.01 2.0 1.8 gain -3; cp "$tmp/x.wav" "$tmp/explosion.wav"; }
gameover() {
  seg g1 0.3 triangle 523 -- gain -4
  seg g2 0.3 triangle 392 -- gain -4
  seg g3 0.3 triangle 330 -- gain -4
  seg g4 0.9 triangle 262 -- gain -4 fade l 0 0.9 0.8
  cat_ gameover g1.wav g2.wav g3.wav g4.wav
}
gong() { seg g 3.0 sine 110 sine mix 163 sine mix 237 sine mix 331 -- tremolo 3 30 fade l 0 3.0 2.9 gain -4; cp "$tmp/g.wav" "$tmp/gong.wav"; }
jump() { seg j 0.3 square 300-900 -- gain -10 fade l 0 0.3 0.1; cp "$tmp/j.wav" "$tmp/jump.wav"; }
kaching() {
  seg k1 0.12 pinknoise -- highpass 3000 fade l 0 0.12 0.1
  seg k2 0.9 sine 2093 sine mix 2637 -- fade l 0 0.9 0.85 gain -4
  cat_ kaching k1.wav k2.wav
}
laser() { seg l 0.45 sawtooth 2200-150 -- gain -8 fade l 0 0.45 0.2; cp "$tmp/l.wav" "$tmp/laser.wav"; }
laugh() {
  seg h 0.12 sawtooth 330 -- lowpass 1800 fade t 0.01 0.12 0.05
  silence s 0.08
  cat_ ha h.wav s.wav
  cat_ laugh ha.wav ha.wav ha.wav ha.wav ha.wav
}
levelup() {
  seg l1 0.1 square 523 -- gain -10
  seg l2 0.1 square 659 -- gain -10
  seg l3 0.1 square 784 -- gain -10
  seg l4 0.45 square 1047 -- gain -10 fade l 0 0.45 0.4
  cat_ levelup l1.wav l2.wav l3.wav l4.wav
}
magic() { seg m 1.4 sine 1200-2400 sine mix 1800-3600 -- tremolo 12 70 fade t 0.1 1.4 0.8 gain -6; cp "$tmp/m.wav" "$tmp/magic.wav"; }
metalpipe() {
  seg p 1.6 sine 523 sine mix 1433 sine mix 2801 sine mix 4637 -- fade p 0 1.6 1.55 gain -4
  seg c 1.6 whitenoise -- highpass 3000 fade p 0 1.6 1.5 gain -14
  mix metalpipe p c
}
nope() {
  seg n1 0.2 sawtooth 330 -- lowpass 1500 gain -4
  seg n2 0.35 sawtooth 247 -- lowpass 1500 gain -4 fade t 0 0.35 0.15
  cat_ nope n1.wav n2.wav
}
powerup() { seg p 0.8 square 200-1200 -- tremolo 16 60 gain -10 fade t 0 0.8 0.1; cp "$tmp/p.wav" "$tmp/powerup.wav"; }
rimshot() {
  seg d1 0.15 brownnoise -- lowpass 400 fade l 0 0.15 0.12
  seg d2 0.15 brownnoise -- lowpass 400 fade l 0 0.15 0.12
  seg cy 1.0 whitenoise -- highpass 5000 fade l 0 1.0 0.95 gain -6
  cat_ rimshot d1.wav d2.wav cy.wav
}
sad() {
  seg s1 0.5 sawtooth 392 -- lowpass 1500 gain -4
  seg s2 0.5 sawtooth 370 -- lowpass 1500 gain -4
  seg s3 0.5 sawtooth 349 -- lowpass 1500 gain -4
  seg s4 1.2 sawtooth 330 -- lowpass 1500 tremolo 6 40 gain -4 fade t 0 1.2 0.5
  cat_ sad s1.wav s2.wav s3.wav s4.wav
}
scratch() {
  seg s1 0.18 sawtooth 200-700 -- bandpass 1200 1q gain -4
  seg s2 0.18 sawtooth 700-180 -- bandpass 1200 1q gain -4
  cat_ scratch s1.wav s2.wav s1.wav s2.wav
}
slidewhistle() { seg w 1.0 sine 400-1600 -- tremolo 6 20 fade t 0.05 1.0 0.1; cp "$tmp/w.wav" "$tmp/slidewhistle.wav"; }
sword() {
  seg s 0.5 whitenoise -- highpass 4000 fade t 0 0.5 0.4 gain -4
  seg r 0.5 sine 3200 sine mix 4700 -- fade l 0 0.5 0.45 gain -8
  mix sword s r
}
tada() {
  seg t1 0.12 triangle 523 triangle mix 659 -- gain -4
  seg t2 0.9 triangle 784 triangle mix 1047 triangle mix 1319 -- gain -4 fade t 0 0.9 0.5
  cat_ tada t1.wav t2.wav
}
victory() {
  seg v1 0.15 square 523 -- gain -10
  seg v2 0.15 square 523 -- gain -10
  seg v3 0.15 square 523 -- gain -10
  seg v4 0.5 square 659 -- gain -10
  seg v5 0.25 square 587 -- gain -10
  seg v6 0.8 square 784 -- gain -10 fade t 0 0.8 0.3
  cat_ victory v1.wav v2.wav v3.wav v4.wav v5.wav v6.wav
}
vineboom() {
  seg b 1.3 sine 70-40 sine mix 140-80 -- overdrive 10 fade p 0.005 1.3 1.2 gain -2
  cp "$tmp/b.wav" "$tmp/vineboom.wav"
}
woosh() { seg w 0.7 pinknoise -- bandpass 1500 2q fade q 0.3 0.7 0.4 gain 6; cp "$tmp/w.wav" "$tmp/woosh.wav"; }
wow() { seg w 0.9 sawtooth 220-330 -- lowpass 1200 tremolo 4 20 fade t 0.05 0.9 0.4; cp "$tmp/w.wav" "$tmp/wow.wav"; }
wrong() { seg w 0.7 sawtooth 147 sawtooth mix 156 -- gain -6 fade t 0 0.7 0.1; cp "$tmp/w.wav" "$tmp/wrong.wav"; }

# The names the clients send; the same list is in web/src/state/voice.ts.
names=(airhorn applause bell boing bonk boo bruh coin crickets death dramatic drumroll error
  explosion gameover gong jump kaching laser laugh levelup magic metalpipe nope powerup rimshot
  sad scratch slidewhistle sword tada victory vineboom woosh wow wrong)

declare -A title=(
  [airhorn]="Drucklufthorn" [applause]="Applaus" [bell]="Glocke" [boing]="Boing" [bonk]="Bonk"
  [boo]="Buh" [bruh]="Bruh" [coin]="Münze" [crickets]="Grillen" [death]="Game-Tod"
  [dramatic]="Dramatisch" [drumroll]="Trommelwirbel" [error]="Fehler" [explosion]="Explosion"
  [gameover]="Game Over" [gong]="Gong" [jump]="Sprung" [kaching]="Kasse" [laser]="Laser"
  [laugh]="Lachen" [levelup]="Level-up" [magic]="Magie" [metalpipe]="Metallrohr" [nope]="Nö"
  [powerup]="Power-up" [rimshot]="Rimshot" [sad]="Traurig" [scratch]="Scratch"
  [slidewhistle]="Lotusflöte" [sword]="Schwert" [tada]="Tada" [victory]="Sieg" [vineboom]="Bumm"
  [woosh]="Wusch" [wow]="Wow" [wrong]="Falsch"
)

for n in "${names[@]}"; do
  "$n"
  fin "$n"
  lame --silent --noreplaygain -m m -b 64 --tt "${title[$n]}" --ta "Quendra" "$tmp/final-$n.wav" "$out/$n.mp3"
done

{
  echo "# Herkunft der Sounds"
  echo
  echo "Alle 36 Sounds des Soundboards sind für Quendra aus synthetischen Tönen und Rauschen erzeugt"
  echo "worden, mit SoX und LAME aus Debian und dem Skript \`scripts/make-sounds.sh\` dieses Projekts."
  echo "Keine Aufnahme stammt aus einer fremden Quelle; es gibt keine Rechte Dritter. Die Sounds dürfen"
  echo "frei und ohne Namensnennung verwendet werden."
  echo
  echo "| Datei | Titel | Urheber | Quelle |"
  echo "|---|---|---|---|"
  for n in "${names[@]}"; do
    echo "| $n.mp3 | ${title[$n]} | Quendra | eigene Erzeugung (\`scripts/make-sounds.sh\`) |"
  done
} > "$out/CREDITS.md"

echo "make-sounds: ${#names[@]} Sounds in $out"
