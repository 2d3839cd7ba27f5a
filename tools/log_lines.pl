#!/usr/bin/perl
# Compares the table of log lines in README.md ("### Log lines") with the
# lines the loader's code can print, both ways:
#   - every line the table names (each `...` of its first column) must be
#     one the code can print: some string literal of the loader's sources
#     (tests left out) read as a pattern, where %s, %d and %v stand for any
#     text, matches it whole (README writes <path>, N, <error> and the like
#     in their place);
#   - every text given to Logf, Println or Fatal as a literal must be in the
#     table. Println and Fatal join further operands, Println with a blank,
#     Fatal without one after a text (an error follows "failed:" directly).
# Texts the code keeps elsewhere and prints through a variable (the row
# writer's "retrying" and "lost" lines) are checked in the first direction
# only. Run from tools/lint.sh; exits 1 with one line per mismatch.
use strict;
use warnings;

my $root = shift // '.';
chdir $root or die "log_lines: cannot enter $root: $!\n";

# The table: first-column code spans, with their README line numbers.
open my $readme, '<', 'README.md' or die "log_lines: README.md: $!\n";
my (@entries, $in_section);
while (my $line = <$readme>) {
  if ($line =~ /^#+ /) {
    $in_section = ($line =~ /^### Log lines\s*$/);
    next;
  }
  next unless $in_section && $line =~ /^\| /;
  my ($first) = $line =~ /^\|\s*(.*?)\s+\|\s/ or next;
  while ($first =~ /`([^`]+)`/g) {
    push @entries, { text => $1, where => "README.md:$." };
  }
}
close $readme;
die "log_lines: no table of log lines found in README.md\n" unless @entries;

# C++ literal text as it prints: escapes undone, the final line feed (which
# the log adds anyway) dropped.
sub unescape {
  my ($s) = @_;
  $s =~ s/\\n$//;
  $s =~ s/\\(["\\])/$1/g;
  return $s;
}

# A pattern from a format text: %s, %d and %v stand for any text.
sub pattern {
  my ($text, $suffix) = @_;
  my $p = quotemeta($text);
  $p =~ s/\\%[sdv]/.+/g;
  my $whole = '^' . $p . $suffix . '$';
  return qr/$whole/s;
}

my $lit = qr/"((?:[^"\\\n]|\\.)*)"/;     # one literal, its text captured
my $lits = qr/"(?:[^"\\\n]|\\.)*"(?:\s*"(?:[^"\\\n]|\\.)*")*/;  # adjacent ones
my (@literals, @printed);
my @files = split /\0/, `git ls-files -z --cached --others --exclude-standard -- 'scripts/suricata/*.cc'`;
for my $file (grep { !/_test\.cc$/ && -f } @files) {  # not the deleted ones
  open my $fh, '<', $file or die "log_lines: $file: $!\n";
  my $code = do { local $/; <$fh> };
  close $fh;
  # Every literal, adjacent ones joined as the compiler joins them.
  while ($code =~ /($lits)/g) {
    my $joined = join '', map { unescape($_) } ($1 =~ /$lit/g);
    # A bare "%s" or "%s: %v" would match anything.
    (my $words = $joined) =~ s/%[sdv]//g;
    push @literals, pattern($joined, '') if $words =~ /[A-Za-z]{3}/;
  }
  while ($code =~ /\b(Logf|Println|Fatal)\(\s*($lits)\s*([,)])/g) {
    my ($call, $given, $more) = ($1, $2, $3);
    my $at = substr($code, 0, $-[0]) =~ tr/\n//;
    my $text = join '', map { unescape($_) } ($given =~ /$lit/g);
    my $suffix = '';
    $suffix = ' .+' if $more eq ',' && $call eq 'Println';
    $suffix = '.+' if $more eq ',' && $call eq 'Fatal';
    push @printed, { text => $text, re => pattern($text, $suffix), where => "$file:" . ($at + 1) };
  }
}

my $bad = 0;
for my $e (@entries) {
  next if grep { $e->{text} =~ $_ } @literals, map { $_->{re} } @printed;
  print STDERR "$e->{where}: the table lists \"$e->{text}\", which no line of the code prints\n";
  $bad = 1;
}
for my $p (@printed) {
  next if grep { $_->{text} =~ $p->{re} } @entries;
  print STDERR "$p->{where}: \"$p->{text}\" is printed but missing from README's table of log lines\n";
  $bad = 1;
}
exit $bad;
