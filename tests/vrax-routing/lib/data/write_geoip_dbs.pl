#!/usr/bin/perl
# Writes the GeoIP test databases into the directory given as the only
# argument: country.mmdb (IPv6 tree), country-v4.mmdb (IPv4 tree) and
# odd-shape.mmdb (a record whose `continent` is text instead of a map).
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my $dir = shift or die "usage: $0 <output dir>\n";

my %types = (
    continent            => 'map',
    country              => 'map',
    registered_country   => 'map',
    represented_country  => 'map',
    traits               => 'map',
    names                => 'map',
    code                 => 'utf8_string',
    iso_code             => 'utf8_string',
    en                   => 'utf8_string',
    type                 => 'utf8_string',
    geoname_id           => 'uint32',
    is_in_european_union => 'boolean',
    is_anycast           => 'boolean',
);

sub write_db {
    my ($file, $ip_version, $networks, %extra_types) = @_;
    my %t = (%types, %extra_types);
    my $tree = MaxMind::DB::Writer::Tree->new(
        ip_version            => $ip_version,
        record_size           => 24,
        database_type         => 'Test-Country',
        languages             => ['en'],
        description           => { en => 'routing test database' },
        map_key_type_callback => sub { $t{ $_[0] } },
    );
    $tree->insert_network($_->[0], $_->[1]) for @$networks;
    open my $fh, '>:raw', "$dir/$file" or die "$dir/$file: $!\n";
    $tree->write_tree($fh);
    close $fh or die "$dir/$file: $!\n";
}

my $gb = {
    continent => { code => 'EU', geoname_id => 6255148, names => { en => 'Europe' } },
    country   => { iso_code => 'gb', geoname_id => 2635167, is_in_european_union => 0,
                   names => { en => 'United Kingdom' } },
    traits    => { is_anycast => 0 },
};
my $registered_only = { registered_country => { iso_code => 'CN', geoname_id => 1814991 } };
my $norway = { country => { iso_code => 'NO', geoname_id => 3144096 } };

my @v4 = (['81.2.69.0/24', $gb], ['2.125.160.0/24', $registered_only]);
write_db('country.mmdb', 6, [@v4, ['2a02:cf40::/32', $norway]]);
write_db('country-v4.mmdb', 4, \@v4);
write_db('odd-shape.mmdb', 4,
    [['81.2.69.0/24', { continent => 'Europe', country => { iso_code => 'GB' } }]],
    continent => 'utf8_string');
