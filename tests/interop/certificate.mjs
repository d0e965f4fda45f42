// Prints the libp2p TLS certificate that js-libp2p makes for a fresh key, in PEM, one per key
// type given (Ed25519 by default; also secp256k1, ECDSA, RSA): real certificates of another
// implementation for the certificate checker's fuzz seeds.
import './polyfill.mjs'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { generateCertificate } from '@libp2p/tls/utils'

const types = process.argv.length > 2 ? process.argv.slice(2) : ['Ed25519']
for (const type of types) {
  const key = await generateKeyPair(type)
  const { cert } = await generateCertificate(key)
  process.stdout.write(cert.trim() + '\n')
}
