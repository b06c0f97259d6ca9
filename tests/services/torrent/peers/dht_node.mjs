// A DHT node (BEP 5) on 127.0.0.1 for the DHT and metadata tests, with bootstrapping off.
//
//   node dht_node.mjs [INFO_HASH_HEX:PORT ...]
//
// Listens on a free UDP port of 127.0.0.1, stores 127.0.0.1:PORT as a peer of each info hash given,
// prints "READY <port>" and runs until its standard input closes.
import DHT from 'bittorrent-dht'

const dht = new DHT({ bootstrap: false, host: '127.0.0.1' })
dht.on('error', (err) => {
  console.error('dht_node: ' + err.message)
  process.exit(1)
})
dht.listen(0, '127.0.0.1', () => {
  const peers = process.argv.slice(2).map((arg) => arg.split(':'))
  let left = peers.length
  const ready = () => console.log('READY ' + dht.address().port)
  if (left === 0) ready()
  for (const [infoHash, port] of peers) {
    dht.announce(infoHash, Number(port), () => {
      if (--left === 0) ready()
    })
  }
})
process.stdin.on('end', () => process.exit(0))
process.stdin.resume()
